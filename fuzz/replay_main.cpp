// Runs a fuzz target over saved inputs, so that the corpus and every reproducer are replayed
// by the ordinary test suite with any compiler. Arguments are files or folders of files.
//
//   replay_<target> [--verdicts FILE] INPUT...
//
// With --verdicts, FILE names every input with the verdict the target must give it, one
// "name verdict" a line ('#' starts a comment). The verdicts are written down, not computed by
// the library, so a fault that the encoder and the acceptor share still fails the replay.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& argument) {
    if (!fs::is_directory(argument)) {
        return {argument};
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argument)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

using Verdicts = std::map<std::string, std::string>;

bool read_verdicts(const fs::path& file, Verdicts& verdicts) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string name;
        std::string verdict;
        if (words >> name >> verdict) {
            verdicts[name] = verdict;
        }
    }
    return true;
}

// The verdict the target gave `file` against the one written down for it.
bool verdict_holds(const fs::path& file, const Verdicts& verdicts) {
    const auto expected = verdicts.find(file.filename().string());
    if (expected == verdicts.end()) {
        std::fprintf(stderr, "%s has no verdict written down\n", file.string().c_str());
        return false;
    }
    const char* given = nodra::fuzz::g_verdict != nullptr ? nodra::fuzz::g_verdict : "(none)";
    if (expected->second != given) {
        std::fprintf(stderr, "%s: verdict %s, expected %s\n", file.string().c_str(), given,
                     expected->second.c_str());
        return false;
    }
    return true;
}

bool replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // An exact-size heap copy, so that a read past the end is a read past the allocation.
    const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    nodra::fuzz::g_verdict = nullptr;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int first_input = 1;
    bool check_verdicts = false;
    Verdicts verdicts;
    if (argc > 2 && std::string(argv[1]) == "--verdicts") {
        if (!read_verdicts(argv[2], verdicts)) {
            return 1;
        }
        check_verdicts = true;
        first_input = 3;
    }
    int replayed = 0;
    int wrong = 0;
    std::map<std::string, bool> seen;
    for (int i = first_input; i < argc; ++i) {
        for (const fs::path& file : inputs_of(argv[i])) {
            if (!replay(file)) {
                return 1;
            }
            ++replayed;
            if (check_verdicts) {
                seen[file.filename().string()] = true;
                wrong += verdict_holds(file, verdicts) ? 0 : 1;
            }
        }
    }
    // A verdict for an input that is not there is a renamed or lost input.
    for (const auto& [name, verdict] : verdicts) {
        if (seen.count(name) == 0) {
            std::fprintf(stderr, "no input %s, which has the verdict %s\n", name.c_str(),
                         verdict.c_str());
            ++wrong;
        }
    }
    if (wrong > 0) {
        std::fprintf(stderr, "%d verdict(s) wrong or missing\n", wrong);
        return 1;
    }
    std::printf("replayed %d inputs\n", replayed);
    // Nothing replayed means a wrong path, not a pass.
    return replayed > 0 ? 0 : 1;
}

/*
 * Builds command lines for the nodra program, finds a UDP port free on several loopback addresses,
 * takes output lines apart, and prepares a tshark that loads the dissector from a scratch
 * installation. That set-up goes in stages, each of which can return early with its reason: find
 * tshark, install the tools, point the plugin folder at them, then ask tshark which folders it
 * uses. Scratch folder and result are function-local statics, so callers in one process share one
 * installation.
 */
#include "tool_test_support.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/udp_peer.h"

namespace nodra::test {

std::string nodra_command(const std::string& arguments) {
    return quoted(NODRA_TOOL) + " " + arguments;
}

std::uint16_t free_tool_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const UdpPeer host(kHostIP, 0);
        if (!host.ok()) {
            continue;
        }
        bool all_free = true;
        // `host` still holds the port on its own address, so only the others are tried. One that
        // is taken ends the loop, and the next attempt draws a new port.
        for (std::uint32_t ip = kDeviceIP; ip <= kHostIP + 4 && all_free; ++ip) {
            all_free = UdpPeer(ip, host.port()).ok();
        }
        if (all_free) {
            return host.port();
        }
    }
    // No port in 20 attempts; ToolTest::SetUp fails the test on this 0.
    return 0;
}

std::string json_field(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + marker.size();
    // For {"port":4000} and the key port, the marker is at 1 and 7 long, so the value starts at 8
    // and ends before the brace at 12. With no comma or brace left, the count is huge and substr
    // takes the rest.
    std::string value = line.substr(start, line.find_first_of(",}", start) - start);
    if (value.size() >= 2 && value.front() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

std::string without_time(const std::string& line) {
    const std::size_t space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A newline at the end adds no empty last line: "a\nb\n" gives two. Empty lines in between are
    // kept.
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

namespace {

// The folder a line "NAME:<tab>FOLDER" of `tshark -G folders` names, or empty.
std::string folder_named(const std::string& folders, const std::string& name) {
    for (const std::string& line : lines_of(folders)) {
        // Searching backwards from position 0 can match only there, so this tests for a prefix.
        if (line.rfind(name + ":", 0) == 0) {
            const std::size_t start = line.find_first_not_of(" \t", name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return {};
}

// Exactly one of the three strings in the result is filled: the command, the reason to skip, or
// the failure.
InstalledTshark set_up_installed_tshark(const ScratchFolder& scratch) {
    if (run_tool("sh -c 'command -v tshark'").exit_code != 0) {
        return {"", "tshark is not installed (apt-get install tshark)", ""};
    }
    if (scratch.path().empty()) {
        return {"", "", "cannot make a scratch folder in /tmp"};
    }
    const std::string prefix = scratch.path() + "/prefix";
    const ToolResult install = run_tool("cmake --install " + quoted(NODRA_BUILD_DIR) +
                                        " --component tools --prefix " + quoted(prefix));
    if (install.exit_code != 0) {
        return {"", "", "cmake --install failed: " + install.out + install.err};
    }
    const std::string plugins = prefix + "/" + NODRA_WIRESHARK_PLUGIN_DIR;
    if (!std::filesystem::exists(plugins + "/nodra.lua")) {
        return {"", "", "cmake --install put no nodra.lua in " + plugins};
    }
    // A home of its own keeps the user's Wireshark settings and plugins out of the run.
    const std::string home = scratch.path() + "/home";
    std::string command = "env HOME=" + quoted(home) + " XDG_CONFIG_HOME=" +
                          quoted(home + "/.config") + " ";
    std::error_code error;
    if (::geteuid() == 0) {
        std::filesystem::create_directories(home + "/.local/lib/wireshark", error);
        std::filesystem::create_directory_symlink(plugins, home + "/.local/lib/wireshark/plugins",
                                                  error);
        // The link's outcome replaces that of create_directories, but a folder that could not be
        // made makes the link fail too.
        if (error) {
            return {"", "", "cannot link the personal plugin folder: " + error.message()};
        }
        command += "tshark";
    } else {
        std::filesystem::create_directories(home, error);
        command += "WIRESHARK_PLUGIN_DIR=" + quoted(plugins) + " tshark";
    }
    // tshark looks where the dissector is, and no other nodra.lua comes before it.
    const ToolResult folders = run_tool(command + " -G folders");
    const std::string global = folder_named(folders.out, "Global Lua Plugins");
    const std::string personal = folder_named(folders.out, "Personal Lua Plugins");
    // As root the path expected is that of the link, not of the folder it leads to.
    if (::geteuid() == 0 ? personal != home + "/.local/lib/wireshark/plugins" : global != plugins) {
        return {"", "", "tshark does not load Lua plugins from the installed folder:\n" +
                            folders.out};
    }
    // Only for root: otherwise the global folder is the installation itself and is meant to hold
    // nodra.lua.
    if (::geteuid() == 0 && std::filesystem::exists(global + "/nodra.lua")) {
        return {"", "", global + "/nodra.lua, in tshark's global Lua plugin folder, is loaded "
                        "before the dissector under test: remove it (apt-get remove nodra-tools)"};
    }
    return {command, "", ""};
}

}  // namespace

const InstalledTshark& installed_tshark() {
    // Removed as the process ends.
    static const ScratchFolder scratch("wireshark");
    // Failures are kept as well, so later callers get the same reason without another attempt.
    static const InstalledTshark installed = set_up_installed_tshark(scratch);
    return installed;
}

std::unique_ptr<ChildProcess> start_host(const std::string& arguments, std::string& first_line) {
    auto host = std::make_unique<ChildProcess>(nodra_command("host " + arguments),
                                               kToolLimitSeconds);
    // A host that ends without a line gives an empty first_line, which is left to the caller's
    // check.
    first_line = host->read_line().value_or("");
    return host;
}

}  // namespace nodra::test

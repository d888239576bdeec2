#include "input_text.h"

#include <cctype>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace nodra::tools {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // The cast matters: tolower is undefined for a negative char, which bytes above 0x7F are where
    // char is signed.
    const int lower = std::tolower(static_cast<unsigned char>(c));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

bool has_hex_prefix(const std::string& text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::string without_hex_prefix(const std::string& text) {
    return has_hex_prefix(text) ? text.substr(2) : text;
}

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Empty text is valid and gives no bytes. Spaces and colons may stand between bytes but not inside
// one: "0a 00:01" gives three bytes, while "0 a" is refused.
std::optional<Bytes> parse_hex_bytes(const std::string& text) {
    const std::string digits = without_hex_prefix(text);
    if (digits.empty() && !text.empty()) {
        return std::nullopt;  // a bare 0x
    }
    Bytes bytes;
    int high = -1;  // the first digit of a byte, while waiting for its second
    for (const char c : digits) {
        const int digit = hex_digit(c);
        if (digit >= 0 && high < 0) {
            high = digit;
        } else if (digit >= 0) {
            // For "0a" the first digit waits in `high` as 0 and the second makes 0 << 4 | 10,
            // which is 10.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        } else if (high >= 0 || (c != ' ' && c != ':')) {
            return std::nullopt;
        }
    }
    // A digit still waiting means an odd number of them, as in "0a1".
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

DatagramLine read_datagram_line(const std::string& line) {
    // The carriage return is trimmed so that lines from files with Windows line ends read the
    // same.
    const char* const space = " \t\r";
    const std::size_t first = line.find_first_not_of(space);
    if (first == std::string::npos) {
        return {DatagramLine::kBlank, {}};
    }
    const std::size_t last = line.find_last_not_of(space);
    auto bytes = parse_hex_bytes(line.substr(first, last - first + 1));
    if (!bytes) {
        return {DatagramLine::kNotHex, {}};
    }
    return {DatagramLine::kHex, std::move(*bytes)};
}

std::optional<Bytes> read_binary_input(std::FILE* stream) {
#ifdef _WIN32
    // Otherwise the C library of Windows turns \r\n into \n and stops at a 0x1a byte.
    _setmode(_fileno(stream), _O_BINARY);
#endif
    Bytes bytes;
    std::uint8_t chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, stream)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // fread returns 0 both at the end and on an error. After an error the bytes read so far are
    // dropped, so a caller never takes part of the input for all of it.
    if (std::ferror(stream)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::uint32_t> parse_hex_number(const std::string& text, std::uint32_t max) {
    const std::string digits = without_hex_prefix(text);
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int digit = hex_digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<unsigned>(digit);
        // Tested after each digit, so `value` is at most 32 bits wide before a shift and cannot
        // overflow however long the text is. With a max of 0xFFFF, "10000" is refused at its fifth
        // digit, while leading zeros do no harm.
        if (value > max) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint64_t> parse_decimal(const std::string& text, std::uint64_t low,
                                           std::uint64_t high) {
    // Nineteen digits always fit in 64 bits and twenty may not, so the length is checked instead
    // of each step. Twenty digits are refused even when they start with zeros.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::milliseconds> parse_duration(const std::string& text) {
    std::size_t at = 0;
    double value = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        value = value * 10 + (text[at] - '0');
    }
    const std::size_t whole_digits = at;
    if (at < text.size() && text[at] == '.') {
        double scale = 0.1;
        // Each digit counts a tenth of the one before: "1.5" is 1 + 5 * 0.1.
        for (++at; at < text.size() && is_digit(text[at]); ++at, scale /= 10) {
            value += (text[at] - '0') * scale;
        }
    }
    // Catches empty text, a lone "." and a unit without a number; ".5" passes, as `at` is then 2.
    if (whole_digits == 0 && at <= 1) {
        return std::nullopt;  // no digits at all
    }
    const std::string unit = text.substr(at);
    // A number without a unit is in seconds, so "1.5" and "1.5s" both give 1500 ms.
    const double milliseconds_per_unit = unit == "ms"                ? 1
                                         : unit == "s" || unit.empty() ? 1000
                                         : unit == "m"                 ? 60000
                                         : unit == "h"                 ? 3600000
                                                                       : -1;
    const double milliseconds = value * milliseconds_per_unit;
    // The upper limit is seven days, 604,800,000 ms, which also keeps the conversion to an integer
    // below in range.
    if (milliseconds < 0 || milliseconds > 7 * 24 * 3600000.0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<long long>(milliseconds + 0.5));
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
    std::uint32_t ip = 0;
    int parts = 0;
    std::size_t at = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        unsigned part = 0;
        // At most three digits are taken, so in "1234.0.0.1" the 4 stands where a dot must be and
        // the text is refused. Leading zeros are read as decimal: "010" is 10.
        for (; at < text.size() && is_digit(text[at]) && digits < 3; ++at, ++digits) {
            part = part * 10 + static_cast<unsigned>(text[at] - '0');
        }
        if (digits == 0 || part > 255) {
            return std::nullopt;
        }
        ip = ip << 8 | part;
        // Steps over the dot after the first three parts. Nothing may follow the fourth, which the
        // check after the loop ensures.
        if (++parts < 4 && (at >= text.size() || text[at++] != '.')) {
            return std::nullopt;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return ip;
}

std::string ipv4_text(std::uint32_t ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 0xFF, ip >> 8 & 0xFF,
                  ip & 0xFF);
    return text;
}

namespace {

std::uint32_t network_mask(unsigned bits) {
    return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
}

}  // namespace

bool Ipv4Network::contains(std::uint32_t ip) const {
    return ((ip ^ address) & network_mask(bits)) == 0;
}

std::optional<Ipv4Network> parse_ipv4_network(const std::string& text) {
    const std::size_t slash = text.find('/');
    const auto address = parse_ipv4(text.substr(0, slash));
    if (!address) {
        return std::nullopt;
    }
    if (slash == std::string::npos) {
        return Ipv4Network{*address, 32};
    }
    const auto bits = parse_decimal(text.substr(slash + 1), 0, 32);
    if (!bits || text.size() - slash > 3) {  // no leading zeros beyond two digits
        return std::nullopt;
    }
    const auto count = static_cast<unsigned>(*bits);
    return Ipv4Network{*address & network_mask(count), count};
}

std::string network_text(const Ipv4Network& network) {
    return ipv4_text(network.address) +
           (network.bits == 32 ? "" : "/" + std::to_string(network.bits));
}

std::string address_text(std::uint32_t ip, std::uint16_t port) {
    return ipv4_text(ip) + ":" + std::to_string(port);
}

std::string duration_text(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    // Below a second the text is in milliseconds, as in "250ms"; the second test lets 0 through to
    // become "0s".
    if (ms < 1000 && ms % 1000 != 0) {
        return std::to_string(ms) + "ms";
    }
    // Adding 1000 keeps leading zeros: 1050 ms gives "1050", then "050", then "05", so "1.05s".
    std::string fraction = std::to_string(ms % 1000 + 1000).substr(1);  // three digits
    // For whole seconds the search finds nothing and returns npos, which plus 1 is 0, so all three
    // zeros go and 2000 ms becomes "2s".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return std::to_string(ms / 1000) + (fraction.empty() ? "" : "." + fraction) + "s";
}

}  // namespace nodra::tools

/*
 * Turns measured numbers into short strings and lays out rows of strings as aligned text or as a
 * Markdown table. The text form goes over the cells twice, first for the column widths and then to
 * pad; the Markdown form writes them as they are. In both, the header sets the number of aligned
 * columns.
 */
#include "receive/table.h"

#include <algorithm>
#include <cstdio>

namespace nodra::bench {

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string rate_text(double value) {
    // The unit is chosen before rounding, so 999999 prints as 1000k, not 1.00M.
    if (value >= 1e6) {
        return fixed(value / 1e6, 2) + "M";
    }
    if (value >= 1e4) {
        // 12345 gives 12.3k and 123456 gives 123k.
        return fixed(value / 1e3, value >= 1e5 ? 0 : 1) + "k";
    }
    return fixed(value, 0);
}

std::string percent(double fraction) {
    if (fraction <= 0) {
        return "0%";
    }
    // Small fractions get more decimals so that they do not round to zero: 0.0004 gives 0.040%,
    // 0.025 gives 2.5%.
    return fixed(fraction * 100, fraction < 0.001 ? 3 : 1) + "%";
}

void Table::print_text(std::ostream& out) const {
    std::vector<std::size_t> widths(header_.size(), 0);
    const auto widen = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    };
    widen(header_);
    for (const auto& row : rows_) {
        widen(row);
    }
    const auto print = [&](const std::vector<std::string>& row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            // Every row went through widen first, so the unsigned subtraction cannot wrap.
            const std::string pad(widths[i] - row[i].size(), ' ');
            // The first column reads left to right, the figures line up on the right.
            out << (i == 0 ? row[i] + pad : pad + row[i]) << (i + 1 < row.size() ? "   " : "");
        }
        out << '\n';
    };
    print(header_);
    for (const auto& row : rows_) {
        print(row);
    }
}

void Table::print_markdown(std::ostream& out) const {
    const auto print = [&](const std::vector<std::string>& row) {
        out << '|';
        for (const auto& cell : row) {
            out << ' ' << cell << " |";
        }
        out << '\n';
    };
    print(header_);
    out << '|';
    for (std::size_t i = 0; i < header_.size(); ++i) {
        out << (i == 0 ? "---|" : "---:|");
    }
    out << '\n';
    for (const auto& row : rows_) {
        print(row);
    }
}

}  // namespace nodra::bench

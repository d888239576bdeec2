// Numbers as the benchmark's tables show them, and a table printed as text or Markdown.
#ifndef NODRA_BENCH_TABLE_H
#define NODRA_BENCH_TABLE_H

#include <ostream>
#include <string>
#include <vector>

namespace nodra::bench {

// 930, 10.0k, 1.23M
std::string rate_text(double value);
std::string fixed(double value, int decimals);
std::string percent(double fraction);

class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    void print_text(std::ostream& out) const;
    void print_markdown(std::ostream& out) const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace nodra::bench

#endif

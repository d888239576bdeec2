/*
 * Writes the results of the rate scenarios into one directory, as raw repetitions in CSV and as
 * medians per receiver in gnuplot data with a script to plot them. The code reads `runs` by
 * scenario, then receiver, then repetition, and the scenario index is the one used in `plan`. Data
 * blocks and plotted curves both follow the order of receiver_kinds(), which ties a curve to its
 * label. gnuplot runs last, so the text files remain when it is missing or fails.
 */
#include "receive/files.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include "receive/machine.h"
#include "receive/receivers.h"
#include "receive/statistics.h"
#include "receive/table.h"

namespace nodra::bench {
namespace {

// The median offered and delivered rates of every receiver, one index a receiver.
void write_plot_data(const std::vector<Scenario>& plan, const Runs& runs,
                     const std::filesystem::path& file) {
    std::ofstream data(file);
    const auto& kinds = receiver_kinds();
    for (std::size_t r = 0; r < kinds.size(); ++r) {
        data << "# " << kinds[r].name << ": offered delivered\n";
        std::vector<std::pair<double, double>> points;
        for (std::size_t s = 0; s < plan.size(); ++s) {
            if (plan[s].measure == Measure::kRate) {
                points.emplace_back(
                    median(each(runs[s][r], [](const Run& x) { return x.offered; })),
                    median(each(runs[s][r], [](const Run& x) { return x.delivered; })));
            }
        }
        // The plot joins points in file order, and the unpaced scenarios can land between the
        // paced ones. Sorting by offered rate keeps the line from doubling back.
        std::sort(points.begin(), points.end());
        for (const auto& [offered, delivered] : points) {
            data << offered << ' ' << delivered << '\n';
        }
        // Two blank lines end a gnuplot data block, so block r here is `index r` in the script.
        data << "\n\n";
    }
}

void write_plot_script(const Options& options, const std::filesystem::path& file) {
    std::ofstream script(file);
    // File names are relative, so the script has to run inside the output directory. The escaped
    // \\n reaches gnuplot as \n and breaks the title in two. The axis formats print SI prefixes,
    // 200000 as 200k.
    script << "set terminal pngcairo size 960,640 font ',11'\n"
           << "set output 'receive.png'\n"
           << "set title \"Delivered vs offered, 23-byte frames on loopback (medians of "
           << options.reps << ")\\n"
           << machine_description() << "\"\n"
           << "set xlabel 'offered frames/s'\nset ylabel 'delivered frames/s'\n"
           << "set logscale xy\nset grid\nset key left top\n"
           << "set format x '%.0s%c'\nset format y '%.0s%c'\n"
           << "set xrange [5000:*]\nset yrange [500:*]\n"
           << "plot x with lines dashtype 2 lc rgb 'gray' title 'delivered = offered'";
    const auto& kinds = receiver_kinds();
    for (std::size_t r = 0; r < kinds.size(); ++r) {
        // Continues the one plot command begun with the diagonal, by a comma and a trailing
        // backslash.
        script << ", \\\n  'receive.dat' index " << r
               << " using 1:2 with linespoints lw 2 pt 7 title '" << kinds[r].name << "'";
    }
    script << '\n';
}

}  // namespace

void write_runs(const std::vector<Scenario>& plan, const Runs& runs,
                const std::filesystem::path& dir) {
    std::ofstream csv(dir / "receive-runs.csv");
    csv << "scenario,receiver,repetition,offered,delivered,cpu_ns_per_frame,sent,received\n";
    for (std::size_t s = 0; s < plan.size(); ++s) {
        if (plan[s].measure != Measure::kRate) {
            continue;
        }
        for (std::size_t r = 0; r < runs[s].size(); ++r) {
            for (std::size_t rep = 0; rep < runs[s][r].size(); ++rep) {
                const Run& run = runs[s][r][rep];
                // Names are quoted because the flood's holds a comma, which would otherwise split
                // the column. Repetitions count from 0.
                csv << '"' << plan[s].name << "\",\"" << receiver_kinds()[r].name << "\"," << rep
                    << ',' << fixed(run.offered, 0) << ',' << fixed(run.delivered, 0) << ','
                    << fixed(run.cpu_ns_per_frame, 1) << ',' << run.sent << ',' << run.received
                    << '\n';
            }
        }
    }
}

void write_plot(const std::vector<Scenario>& plan, const Runs& runs, const Options& options,
                const std::filesystem::path& dir) {
    // Both streams close when these calls return, so gnuplot finds complete files.
    write_plot_data(plan, runs, dir / "receive.dat");
    write_plot_script(options, dir / "receive.gp");
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
        std::cout << "gnuplot not found (Debian: gnuplot-nox): no plot, data in "
                  << (dir / "receive.dat").string() << '\n';
        return;
    }
    const std::string command = "cd '" + dir.string() + "' && gnuplot receive.gp";
    if (std::system(command.c_str()) == 0) {
        std::cout << "plot: " << (dir / "receive.png").string() << '\n';
    } else {
        std::cout << "gnuplot failed; data and script in " << dir.string() << '\n';
    }
}

}  // namespace nodra::bench

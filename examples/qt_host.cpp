/*
 * A host in a Qt event loop: a QCoreApplication, so no display is needed. A QSocketNotifier of
 * type Read watches each pull session's descriptor; when it fires, nodra_dispatch() hands that
 * session's frames to its callback, on the application's thread. A single-shot QTimer ends the
 * run after SECONDS. The sessions, the devices they ask and the output are those of
 * two_sessions.h.
 *
 *   qt_host PORT [SECONDS]
 *
 * Build it against an installed nodra and Qt 5 (two_sessions.c compiles as C++ as well):
 *   c++ -std=c++17 -fPIC qt_host.cpp two_sessions.c \
 *       $(pkg-config --cflags --libs nodra Qt5Core) -o qt_host
 */
#include "two_sessions.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

constexpr size_t kBatch = 32;  // the most one nodra_dispatch() takes

// One frame at a time, on the thread that called nodra_dispatch(): the application's.
void on_frame(void* context, const nodra_frame* frame) {
    take_frame(static_cast<pull_session*>(context), frame);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    pull_host host;
    if (parse_arguments(&host, "qt_host", argc, argv) != 0 || open_sessions(&host) != 0) {
        return 2;
    }

    bool failed = false;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    for (pull_session& pull : host.sessions) {
        nodra_set_callback(pull.session, on_frame, &pull);
        // The descriptor stays the session's: the notifier only waits on it.
        notifiers.push_back(std::make_unique<QSocketNotifier>(nodra_wait_handle(pull.session),
                                                              QSocketNotifier::Read));
        QObject::connect(notifiers.back().get(), &QSocketNotifier::activated,
                         [&host, &app, &failed, session = &pull]() {
            // The descriptor is level-triggered: a notifier that leaves a datagram waiting
            // fires again at once, so dispatch until nothing is left.
            int delivered;
            ++session->wakes;
            do {
                delivered = nodra_dispatch(session->session, kBatch, 0);
            } while (delivered > 0);
            if (delivered < 0) {
                report_receive_failure(session, delivered);
                failed = true;
            }
            if (failed || all_answered(&host)) {
                app.quit();
            }
        });
    }
    QTimer::singleShot(static_cast<int>(host.seconds * 1000), &app, &QCoreApplication::quit);
    app.exec();

    // A notifier must not outlive the descriptor it watches: they go before the sessions close.
    notifiers.clear();
    const int status = close_sessions(&host);
    return failed ? 1 : status;
}

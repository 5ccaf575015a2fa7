#pragma once
// Helpers for tests: an isolated HOME, the shared media folder, the build tree.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace zelvan {
class VirtualScheduler;
}

namespace zelvan::test {

// Points HOME, the XDG folders and TMPDIR at a fresh temporary folder for the life of the object.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return dir_.path(); }
    QString documents() const;
    QString temp() const { return dir_.path() + "/tmp"; } // TMPDIR while the object lives

private:
    QTemporaryDir dir_;
    QByteArray oldHome_, oldXdgConfig_, oldXdgData_, oldXdgCache_, oldTmpDir_;
};

// The one way tests wait: runs the Qt event loop (when there is one) and the given virtual
// scheduler's posted work until pred() holds or limitMs passes; returns pred(). The limit is
// generous on purpose (a loaded machine); a test that passes never waits for it.
bool waitFor(const std::function<bool()>& pred, int limitMs = 60000, VirtualScheduler* virt = nullptr);

// Runs what is due now and nothing later: the given virtual scheduler's posted work and the Qt
// events queued so far, by waiting for a marker queued behind them on each queue (twice, so that
// work one queue hands to the other runs too). A test that shows something did NOT happen calls
// this after the moment it would have happened, in place of a pause.
void settle(VirtualScheduler* virt = nullptr);

// A self-signed certificate for 127.0.0.1 made with the openssl program: folder/key.pem and
// folder/cert.pem. False when openssl could not make it.
bool makeSelfSignedCertificate(const QString& folder, QString* keyFile, QString* certFile);

// Whether a missing or broken service of the machine (a daemon that does not come up, a tool that
// fails) fails the test: scripts/test.sh sets ZELVAN_REQUIRE_SERVICES. On a developer's partial
// machine the test skips itself instead.
bool servicesRequired();

// Ends the running test because a service it needs is missing or broken: a skip on a developer's
// machine, a failure under scripts/test.sh. The only skips scripts/test.sh accepts are the root
// and hardware ones named in tests/allowed-skips.txt.
#define ZELVAN_SERVICE_MISSING(why)                                                               \
    do {                                                                                          \
        const std::string zelvan_why_ = (why);                                                    \
        if (::zelvan::test::servicesRequired())                                                   \
            GTEST_FAIL() << "missing or broken service: " << zelvan_why_                          \
                         << " (a failure under ZELVAN_REQUIRE_SERVICES)";                         \
        GTEST_SKIP() << zelvan_why_;                                                              \
    } while (false)

// The arguments of a dbus-daemon for a private session bus that can start only the services
// whose files are in serviceDir (none when it is empty or missing); its configuration is written
// in folder, its socket made in XDG_RUNTIME_DIR. With "--nofork --print-address=1" the address is the daemon's first output line.
QStringList privateBusArguments(const QString& folder, const QString& serviceDir = {});
// The same configuration for dbus-run-session: the file to pass as --config-file.
QString privateBusConfig(const QString& folder, const QString& serviceDir = {});

QString sharedDir();                 // ../shared beside the checkout
QString testMedia(const QString& relative);
QString buildDir();
QString sourceDir();
QString readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);

}  // namespace zelvan::test

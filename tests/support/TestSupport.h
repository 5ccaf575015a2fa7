#pragma once
// Helpers for tests: an isolated HOME, the shared media folder, the build tree.

#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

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

// A self-signed certificate for 127.0.0.1 made with the openssl program: folder/key.pem and
// folder/cert.pem. False when openssl could not make it.
bool makeSelfSignedCertificate(const QString& folder, QString* keyFile, QString* certFile);

QString sharedDir();                 // ../shared beside the checkout
QString testMedia(const QString& relative);
QString buildDir();
QString sourceDir();
QString readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);

}  // namespace zelvan::test

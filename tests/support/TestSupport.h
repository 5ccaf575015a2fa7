#pragma once
// Helpers for tests: an isolated HOME, the shared media folder, the build tree.

#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace zelvan::test {

// Points HOME, the XDG folders and TMPDIR at a fresh temporary folder for the life of the object.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return dir_.path(); }
    QString documents() const;

private:
    QTemporaryDir dir_;
    QByteArray oldHome_, oldXdgConfig_, oldXdgData_, oldXdgCache_, oldXdgRuntime_;
};

QString sharedDir();                 // ../shared beside the checkout
QString testMedia(const QString& relative);
QString buildDir();
QString sourceDir();
QString readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);

}  // namespace zelvan::test

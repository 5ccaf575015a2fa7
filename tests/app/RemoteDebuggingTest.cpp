// Remote debugging cannot be switched on from outside: the program's start-up preparation
// removes the engine's switches and variables before the real web engine starts.
#include "app/StartArguments.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <vector>

using namespace zelvan;

// The expectations pin the rules: links starting with "zelvan:" in either case are taken out;
// every remote-debugging switch is dropped whatever its case, dash count or value, except
// --remote-debugging-address; all other arguments keep their order, including those after
// --webEngineArgs.
TEST(StartArguments, TakesLinksOutAndWipesThemAndDropsRemoteDebugging) {
    // Arguments live in one block, as the kernel lays them out.
    const std::vector<QByteArray> given{"/usr/bin/zelvan",
                                        "-platform",
                                        "xcb",
                                        "zelvan:Q@QEV1-Q@Q42-Q@Qstartquiz=1?autokey=S3cr3t",
                                        "--remote-debugging-port=9222",
                                        "--webEngineArgs",
                                        "--Remote-Debugging-Port=9333",
                                        "-remote-debugging-port=9444",
                                        "--remote-debugging-pipe",
                                        "--remote-debugging-pipe=cbor",
                                        "--remote-debugging-address=0.0.0.0",
                                        "--disable-gpu",
                                        "ZELVAN://invite?event=A"};
    // One contiguous block of NUL-terminated strings, so that after the constructor the test can
    // search the very bytes the argv pointers referred to.
    QByteArray block;
    for (const QByteArray& a : given)
        block += a + '\0';
    std::vector<char*> argv;
    // Each step skips a string and its NUL, e.g. "/usr/bin/zelvan" has 15 bytes, so the second
    // pointer starts at offset 16.
    for (qsizetype at = 0; at < block.size(); at += qstrlen(block.constData() + at) + 1)
        argv.push_back(block.data() + at);
    // A closing null like the one main receives; the count passed below excludes it.
    argv.push_back(nullptr);

    qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9555");
    // The quoted "--user-agent=a b" must survive as one token while the debugging switches around
    // it go.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --remote-debugging-port=9666 \"--user-agent=a b\" "
                                          "-remote-debugging-pipe --disable-gpu");
    StartArguments start(int(argv.size()) - 1, argv.data());

    QByteArrayList kept;
    for (int i = 0; i < start.argc; ++i)
        kept << start.argv()[i];
    // The shortened argv still ends with a null at its new argc.
    EXPECT_EQ(start.argv()[start.argc], nullptr);
    EXPECT_EQ(kept, (QByteArrayList{"/usr/bin/zelvan", "-platform", "xcb", "--webEngineArgs",
                                    "--remote-debugging-address=0.0.0.0", "--disable-gpu"}));
    EXPECT_EQ(start.links, (QByteArrayList{"zelvan:Q@QEV1-Q@Q42-Q@Qstartquiz=1?autokey=S3cr3t",
                                           "ZELVAN://invite?event=A"}));
    EXPECT_TRUE(start.removedDebugging);
    // Checked on the original block, so the wipe must happen in place and not only in a copy.
    EXPECT_FALSE(block.contains("S3cr3t")) << "the link's bytes are wiped where the kernel shows them";
    EXPECT_FALSE(block.contains("invite"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"));
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--no-sandbox \"--user-agent=a b\" --disable-gpu");
    // Unset here so the variable does not carry over into the next case or later tests in this
    // process.
    qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");

    // Nothing to remove: everything stays as it was.
    char a0[] = "zelvan";
    char a1[] = "--disable-gpu";
    char* plain[] = {a0, a1, nullptr};
    // The double space is kept in the expectation below, so nothing is removed and the variable
    // must be left untouched rather than rebuilt from its tokens.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox  \"--x=a b\"");
    StartArguments same(2, plain);
    EXPECT_EQ(same.argc, 2);
    EXPECT_FALSE(same.removedDebugging);
    EXPECT_TRUE(same.links.isEmpty());
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--no-sandbox  \"--x=a b\"");
    qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
}

namespace {

// Listening on port 0 lets the kernel choose a free port; the server closes as s goes out of
// scope, leaving the number for a probe to open.
quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Whether anything listens on the TCP port (any address), from the kernel's tables.
bool listening(quint16 port) {
    // /proc/net/tcp writes ports as four uppercase hex digits, e.g. 9222 becomes "2406" and 80
    // becomes "0050".
    const QByteArray hexPort = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            // Column 1 is the local address:port and column 3 the state, where "0A" means
            // listening; the header line never matches because its column 1 is a word.
            if (cols.size() > 3 && cols[1].endsWith(":" + hexPort) && cols[3] == "0A") return true;
        }
    }
    return false;
}

struct Probe {
    QProcess process;
    QStringList lines;
    // Starts the probe program in the given mode with a cleaned environment, then applies the
    // caller's variables last so they can put back what was removed.
    Probe(const QString& mode, const QStringList& args, const std::map<QString, QString>& env) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("QTWEBENGINE_DISABLE_SANDBOX", "1"); // the tests run as root
        e.remove("QTWEBENGINE_CHROMIUM_FLAGS");       // when set, the engine ignores --webEngineArgs
        e.remove("QTWEBENGINE_REMOTE_DEBUGGING");
        for (const auto& [k, v] : env)
            e.insert(k, v);
        process.setProcessEnvironment(e);
        process.start(test::buildDir() + "/tests/zelvan_engine_probe", QStringList{mode} + args);
    }
    // Killed first so a probe that is still running cannot block the wait.
    ~Probe() {
        process.kill();
        process.waitForFinished(5000);
    }
    // Lines already gathered are searched first, so a later call finds a line read by an earlier
    // one; partial holds a trailing line until its newline arrives.
    bool waitForLine(const QString& prefix, int ms = 60000) {
        QElapsedTimer clock;
        clock.start();
        QByteArray partial;
        while (clock.elapsed() < ms) {
            for (const QString& l : lines)
                if (l.startsWith(prefix)) return true;
            // A failed wait alone only means 200 ms passed without output; the search stops early
            // only once the process has also exited.
            if (!process.waitForReadyRead(200) && process.state() == QProcess::NotRunning) return false;
            partial += process.readAllStandardOutput();
            int nl;
            while ((nl = partial.indexOf('\n')) >= 0) {
                lines << QString::fromUtf8(partial.left(nl));
                partial.remove(0, nl + 1);
            }
        }
        return false;
    }
    // Returns the first collected line with the prefix, or an empty string when none has arrived.
    QString line(const QString& prefix) const {
        for (const QString& l : lines)
            if (l.startsWith(prefix)) return l;
        return {};
    }
};

}  // namespace

// Each control first shows that a route really opens its port in raw mode, so the closed ports in
// prepared mode cannot come from a probe that never tried.
TEST(RemoteDebugging, NoSwitchOrVariableOpensAPortInTheRealEngine) {
    // A separate port for each route, so a port found listening shows which route opened it.
    const quint16 viaArgs = freePort(), viaPlainArg = freePort(), viaVariable = freePort(),
                  viaFlags = freePort();
    const auto port = [](quint16 p) { return QString::number(p); };
    // The engine reads either QTWEBENGINE_CHROMIUM_FLAGS or the arguments after --webEngineArgs.
    struct Way {
        const char* what;
        QStringList args;
        std::map<QString, QString> env;
        std::vector<quint16> ports;
    };
    // One switch sits before --webEngineArgs and one after it, and the ports of both must stay
    // closed.
    const Way arguments{"arguments",
                        {"--remote-debugging-port=" + port(viaPlainArg), "--webEngineArgs", "--disable-gpu",
                         "--remote-debugging-port=" + port(viaArgs)},
                        {},
                        {viaArgs, viaPlainArg}};
    const Way variables{
        "variables",
        {},
        {{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + port(viaVariable)},
         {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --remote-debugging-port=" + port(viaFlags)}},
        {viaVariable, viaFlags}};

    // The controls: each way really opens a port when the arguments reach Qt as they are.
    const Way controls[] = {
        {"--webEngineArgs",
         {"--webEngineArgs", "--disable-gpu", "--remote-debugging-port=" + port(viaArgs)},
         {},
         {viaArgs}},
        {"QTWEBENGINE_REMOTE_DEBUGGING",
         {},
         {{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + port(viaVariable)}},
         {viaVariable}},
        {"QTWEBENGINE_CHROMIUM_FLAGS", {}, {*variables.env.find("QTWEBENGINE_CHROMIUM_FLAGS")}, {viaFlags}},
    };
    // The engine starts its debugging server as it starts, before it loads a page: the port is
    // open by the time the page has loaded.
    for (const Way& c : controls) {
        Probe raw("raw", c.args, c.env);
        ASSERT_TRUE(raw.waitForLine("LOADED")) << c.what << ": " << raw.lines.join("|").toStdString();
        // Only the first port is checked, since each control lists exactly one.
        EXPECT_TRUE(listening(c.ports.front())) << c.what << " should open a port without the preparation";
    }

    // The program's preparation: the engine runs and no port appears.
    for (const Way& w : {arguments, variables}) {
        Probe prepared("prepared", w.args, w.env);
        ASSERT_TRUE(prepared.waitForLine("LOADED"))
            << w.what << ": " << prepared.lines.join("|").toStdString();
        for (quint16 p : w.ports)
            EXPECT_FALSE(listening(p)) << w.what << " " << p;
        // The probe reports its final arguments on a line starting with "ARGS ".
        EXPECT_FALSE(prepared.line("ARGS ").contains("remote-debugging"))
            << prepared.line("ARGS ").toStdString();
        // The probe prints "(unset)" for a missing variable, so this requires the variable to be
        // removed, not just emptied.
        EXPECT_EQ(prepared.line("ENV QTWEBENGINE_REMOTE_DEBUGGING"),
                  "ENV QTWEBENGINE_REMOTE_DEBUGGING=(unset)");
        EXPECT_FALSE(prepared.line("ENV QTWEBENGINE_CHROMIUM_FLAGS").contains("remote-debugging"));
    }
}

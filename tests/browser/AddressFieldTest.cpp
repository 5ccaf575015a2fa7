// The address field on its own: site icons from an icon service on loopback, the cache of ten
// hosts, the editing look and the loading bar.
#include <QBuffer>
#include <QFocusEvent>
#include <QGraphicsEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "browser/BrowserToolBar.h"
#include "browser/Favicons.h"
#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "support/TestSupport.h"

using namespace zelvan;

namespace {

QByteArray pngBytes(QColor colour) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// An icon service: a red square for every host except "plain.test" (an HTML page) and
// "slow.test" (answered after 400 ms); every request is counted by host.
class IconServer {
public:
    IconServer() : png_(pngBytes(Qt::red).toStdString()) {
        server_.Get("/s2/favicons", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string host = req.get_param_value("domain_url");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_[host]++;
                if (req.get_param_value("sz") != "64") badSize_ = true;
            }
            if (host == "slow.test") std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (host == "plain.test") res.set_content("<html>no icon</html>", "text/html");
            else res.set_content(png_, "image/png");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~IconServer() {
        server_.stop();
        thread_.join();
    }
    QString base() const { return QString("http://127.0.0.1:%1").arg(port_); }
    int requests(const std::string& host) {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_[host];
    }
    int total() {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& [host, count] : requests_) n += count;
        return n;
    }
    bool badSize() {
        std::lock_guard<std::mutex> lock(mutex_);
        return badSize_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string png_;
    std::mutex mutex_;
    std::map<std::string, int> requests_;
    bool badSize_ = false;
};

class AddressField : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new IconServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        qputenv("ZELVAN_ICON_SERVICE", server->base().toUtf8());
        field.resize(390, 24);
        field.show();
    }
    void TearDown() override { qunsetenv("ZELVAN_ICON_SERVICE"); }

    // Shows an address and waits until its icon (or the search image) is shown.
    QString show(const QString& address) {
        QString shown = "none";
        auto connection =
            QObject::connect(&field, &WebSearchField::iconShown, [&](const QString& host) { shown = host; });
        field.showAddress(QUrl(address));
        test::waitFor([&] { return shown != "none"; }, 5000);
        QObject::disconnect(connection);
        return shown;
    }
    bool showsSearchImage() const {
        const QImage search(GlobalConstants::resourcePath("icon-search", "png"));
        const auto format = QImage::Format_ARGB32_Premultiplied;
        return !search.isNull() && field.imageViewIcon->pixmap().toImage().convertToFormat(format) ==
                                       search.convertToFormat(format);
    }

    static IconServer* server;
    WebSearchField field;
};
IconServer* AddressField::server = nullptr;

}  // namespace

TEST(Favicons, RequestAddressAndDefaultService) {
    const QUrl service("https://icons.example:8443/");
    EXPECT_EQ(Favicons::iconAddress("example.com", service).toString(),
              "https://icons.example:8443/s2/favicons?sz=64&domain_url=example.com");
    EXPECT_EQ(Favicons::iconAddress("[::1]", service).toString(),
              "https://icons.example:8443/s2/favicons?sz=64&domain_url=[::1]");
    EXPECT_TRUE(Favicons::iconAddress("", service).isEmpty());
    EXPECT_TRUE(Favicons::iconAddress("example.com", QUrl("not a service")).isEmpty());
    qunsetenv("ZELVAN_ICON_SERVICE");
    EXPECT_EQ(Favicons::iconService().scheme(), "https");
}

TEST_F(AddressField, SiteIconsComeFromTheServiceOncePerHost) {
    EXPECT_EQ(show("http://one.test/page.html"), "one.test");
    EXPECT_EQ(field.textField->text(), "http://one.test/page.html");
    EXPECT_EQ(field.imageViewIcon->pixmap().toImage().pixelColor(10, 10), QColor(Qt::red));
    EXPECT_FALSE(server->badSize());

    EXPECT_EQ(show("https://one.test/other.html"), "one.test");
    EXPECT_EQ(server->requests("one.test"), 1) << "a cached host is not asked again";

    // An answer that is not an image, and an address without a host, show the search image.
    EXPECT_EQ(show("http://plain.test/"), "");
    EXPECT_TRUE(showsSearchImage());
    EXPECT_FALSE(field.favicons().contains("plain.test"));
    const int before = server->total();
    EXPECT_EQ(show("file:///tmp/page.html"), "");
    EXPECT_TRUE(showsSearchImage());
    EXPECT_EQ(field.textField->text(), "file:///tmp/page.html");
    EXPECT_EQ(server->total(), before);
}

TEST_F(AddressField, AnIconServiceThatCannotBeReachedShowsTheSearchImage) {
    qputenv("ZELVAN_ICON_SERVICE", "http://127.0.0.1:9");
    EXPECT_EQ(show("http://away.test/"), "");
    EXPECT_TRUE(showsSearchImage());
}

// The icon service is reached over verified TLS only: a self-signed service gets no request.
TEST_F(AddressField, AnIconServiceWithAnUnverifiedCertificateIsNotUsed) {
    QTemporaryDir keys;
    QString key, cert;
    if (!test::makeSelfSignedCertificate(keys.path(), &key, &cert))
        ZELVAN_SERVICE_MISSING("openssl could not make a certificate");
    httplib::SSLServer tls(cert.toStdString().c_str(), key.toStdString().c_str());
    ASSERT_TRUE(tls.is_valid());
    std::atomic<int> requests{0};
    const std::string png = pngBytes(Qt::red).toStdString();
    tls.Get("/s2/favicons", [&](const httplib::Request&, httplib::Response& res) {
        requests++;
        res.set_content(png, "image/png");
    });
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { tls.listen_after_bind(); });
    qputenv("ZELVAN_ICON_SERVICE", QString("https://127.0.0.1:%1").arg(port).toUtf8());
    EXPECT_EQ(show("http://secure.test/"), "");
    EXPECT_TRUE(showsSearchImage());
    EXPECT_EQ(requests, 0);
    tls.stop();
    thread.join();
}

// The eleventh distinct host drops the oldest one; that host is asked for again when it returns.
TEST_F(AddressField, TheCacheHoldsTenHosts) {
    for (int i = 1; i <= 11; ++i)
        ASSERT_EQ(show(QString("http://h%1.test/").arg(i)), QString("h%1.test").arg(i));
    EXPECT_EQ(field.favicons().size(), Favicons::Cache::capacity);
    EXPECT_FALSE(field.favicons().contains("h1.test"));
    EXPECT_TRUE(field.favicons().contains("h2.test") && field.favicons().contains("h11.test"));
    EXPECT_EQ(show("http://h1.test/"), "h1.test");
    EXPECT_EQ(server->requests("h1.test"), 2);
    EXPECT_EQ(field.favicons().size(), Favicons::Cache::capacity);
}

// A late icon for a page the field has left fills the cache but does not replace what is shown.
TEST_F(AddressField, ALateIconDoesNotCoverTheNextPage) {
    field.showAddress(QUrl("http://slow.test/"));
    EXPECT_EQ(show("about:blank"), "");
    ASSERT_TRUE(test::waitFor([&] { return field.favicons().contains("slow.test"); }, 5000));
    test::settle();  // whatever the icon's arrival queued has run
    EXPECT_EQ(field.iconHost(), "");
    EXPECT_TRUE(showsSearchImage());
}

namespace {
struct Submitted : WebSearchFieldDelegate {
    QStringList texts;
    void submit(const QString& text) override { texts.append(text); }
};
}  // namespace

// A click gives the editing look; Return submits and keeps it; Tab keeps it; losing the focus
// any other way ends it.
TEST_F(AddressField, EditingLook) {
    Submitted delegate;
    field.delegate = &delegate;
    auto editing = [&] {
        return field.isFirstResponder && field.height() == 28 && field.borderWidth() == 2 &&
               field.graphicsEffect() != nullptr;
    };
    auto resting = [&] {
        return !field.isFirstResponder && field.height() == 24 && field.borderWidth() == 0 &&
               field.graphicsEffect() == nullptr;
    };
    EXPECT_TRUE(resting());
    QTest::mouseClick(field.textField, Qt::LeftButton);
    EXPECT_TRUE(editing());

    field.textField->setText("  ");
    QTest::keyClick(field.textField, Qt::Key_Return);
    EXPECT_TRUE(delegate.texts.isEmpty()) << "blank text is not submitted";
    field.textField->setText("  example.com ");
    QTest::keyClick(field.textField, Qt::Key_Return);
    EXPECT_EQ(delegate.texts, QStringList{"example.com"});
    EXPECT_TRUE(editing());

    const struct {
        Qt::FocusReason reason;
        bool keepsLook;
    } cases[] = {{Qt::TabFocusReason, true},
                 {Qt::BacktabFocusReason, true},
                 {Qt::MouseFocusReason, false},
                 {Qt::ActiveWindowFocusReason, false},
                 {Qt::OtherFocusReason, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.reason));
        QTest::mouseClick(field.textField, Qt::LeftButton);
        ASSERT_TRUE(editing());
        QFocusEvent out(QEvent::FocusOut, c.reason);
        QApplication::sendEvent(field.textField, &out);
        EXPECT_TRUE(c.keepsLook ? editing() : resting());
    }
}

// Loading moves the bar to a quarter of the field (width / 3.9); finishing runs it past the right
// edge and clears it half a second later, unless a new load started meanwhile.
TEST_F(AddressField, LoadingBar) {
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    EXPECT_EQ(field.progressView, nullptr);
    field.setLoading(true);
    ASSERT_TRUE(field.progressView);
    EXPECT_FALSE(field.progressView->accessibleName().isEmpty());
    EXPECT_EQ(field.buttonRefresh->text(), "X");
    EXPECT_TRUE(field.buttonRefresh->icon().isNull());
    EXPECT_EQ(field.progressTarget(), 100);
    EXPECT_TRUE(test::waitFor([&] { return field.progressWidth() == 100; }, 3000));
    EXPECT_EQ(field.progressView->height(), 2);
    EXPECT_EQ(field.progressView->y(), field.height() - 2);
    // In the editing look the bar stays inside the border, which has its colour.
    QTest::mouseClick(field.textField, Qt::LeftButton);
    EXPECT_EQ(field.progressView->geometry().bottom(), field.height() - 1 - field.borderWidth());

    field.setLoading(false);
    EXPECT_TRUE(field.buttonRefresh->text().isEmpty());
    EXPECT_FALSE(field.buttonRefresh->icon().isNull());
    EXPECT_TRUE(test::waitFor([&] { return field.progressWidth() == 394; }, 3000));
    clock.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(field.progressWidth(), 394);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(field.progressWidth(), 0);

    field.setLoading(true);
    field.setLoading(false);
    field.setLoading(true);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(test::waitFor([&] { return field.progressWidth() == 100; }, 3000));
    test::settle(&clock);
    EXPECT_EQ(field.progressTarget(), 100) << "the bar of the new load stays";
    EXPECT_EQ(field.progressWidth(), 100);
    Scheduler::setShared(nullptr);
}

// The real program on the road into an exam, driven from outside through the accessibility bus
// (atspi_driver.py) under the test display, against the local exam server and a real broker: a
// typed trial code and an LMS exam link each through the checks and the exam to the session-close
// screen, invitation links, the version rule and the exam window.
#include "RoadDriver.h"
#include "messaging/BrokerFixture.h"
#include "support/ExamServerFixture.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

using namespace zelvan;
using namespace zelvan::test;
using nlohmann::json;

namespace {

// The sample microphone (room-then-speech.wav) plays room noise with an RMS amplitude of about 0.004,
// then from 20 s about 8 s of a voice that lifts the whole file to 0.031. A piece that holds the voice
// is far above the room; one of the room alone is not.
constexpr double kVoiceLevel = 0.015;

// The microphone's rules on that sample: the monitor learns the room from the first 30 blocks
// (about 4 s); the room's own recent level then reaches the learned one within a second, so the
// attempt opens on the room, before the voice, and stays open through the voice (the room never
// stays below its level for the 5 quiet seconds that end an attempt). Its first piece, holding
// the voice, goes after a minute of the attempt: about 65 s after monitoring started.
void expectVoiceEvidence(Road& road, const test::ExamServerFixture& server, const std::string& prefix) {
    EXPECT_TRUE(waitFor([&] { return loudestSoundPiece(server, prefix) > kVoiceLevel; }, 150000))
        << "loudest piece RMS " << loudestSoundPiece(server, prefix) << "\n"
        << road.log().right(3000).toStdString();
}

// The program's windows named "Zelvan" that are on the screen (mapped: a minimized window is not).
QString viewableWindows(Road& road) {
    QProcess xdotool;
    xdotool.setProcessEnvironment(road.environment());
    xdotool.start(QStandardPaths::findExecutable("xdotool"), {"search", "--all", "--onlyvisible", "--pid",
                                                               QString::number(road.programPid()), "--name", "^Zelvan$"});
    xdotool.waitForFinished(15000);
    return QString::fromUtf8(xdotool.readAllStandardOutput()).trimmed();
}

}  // namespace

TEST(Road, ATypedTrialCodeReachesTheCheckWindow) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    EXPECT_TRUE(road.wait("Use this event code for trial exam: 5D2E7B0C41F3A98E6C07B2D", 5));
    ASSERT_TRUE(road.type("Enter your Event Code", " 5D2E7B0C41F3A98E6C07B2D  "));
    ASSERT_TRUE(road.type("Enter your Email, ID or Name", "  Ann Lee"));
    ASSERT_TRUE(road.press("Login"));
    ASSERT_TRUE(road.waitForLog("Check window shown")) << road.log().toStdString();
    const json sent = server.requests("mod_api/add_not_reg_student_new/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["fields"]["e_code"], "5D2E7B0C41F3A98E6C07B2D");
    EXPECT_EQ(sent[0]["fields"]["s_name"], "Ann Lee");

    // The login started the watch service; the desktop ending the program (SIGTERM, as at
    // logout) ends the service too.
    ASSERT_EQ(road.watchServices().size(), 1u);
    ASSERT_EQ(::kill(pid_t(road.programPid()), SIGTERM), 0);
    EXPECT_TRUE(road.waitForExit(30));
    EXPECT_TRUE(waitFor([&] { return road.watchServices().empty(); }, 10000));
    EXPECT_TRUE(road.log().contains("Signal 15 received: the program ends"));
}

// A student starts a second copy while the first one watches the screen and answers "No": the
// second copy ends, and the first copy's watch service with it neither then nor later (it is
// started again when it is killed), so a screen grab afterwards is still reported.
TEST(Road, ASecondCopyAnsweredNoLeavesTheRunningCopysWatchService) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    ASSERT_TRUE(road.type("Enter your Event Code", "5D2E7B0C41F3A98E6C07B2D"));
    ASSERT_TRUE(road.type("Enter your Email, ID or Name", "Ann Lee"));
    ASSERT_TRUE(road.press("Login"));
    ASSERT_TRUE(road.waitForLog("Check window shown")) << road.log().toStdString();
    ASSERT_EQ(road.watchServices().size(), 1u);
    const qint64 service = road.watchServices().front();

    // The second copy, as the student starts it from the same desktop session (the first copy's
    // environment, its session bus included), and its question answered "No" (the default
    // button, which has the focus: space, which answers on release, so that no key is left
    // pressed on the display when the question goes away).
    QProcessEnvironment session;
    {
        QFile environ(QStringLiteral("/proc/%1/environ").arg(road.programPid()));
        ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
        for (const QByteArray& entry : environ.readAll().split('\0'))
            if (const int eq = entry.indexOf('='); eq > 0)
                session.insert(QString::fromLocal8Bit(entry.left(eq)), QString::fromLocal8Bit(entry.mid(eq + 1)));
    }
    QProcess second;
    second.setProcessEnvironment(session);
    second.start(buildDir() + "/bin/zelvan", {});
    ASSERT_TRUE(second.waitForStarted());
    auto xdo = [&](const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(road.environment());
        p.start(QStandardPaths::findExecutable("xdotool"), args);
        p.waitForFinished(15000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    QString question;
    waitFor(
        [&] {
            question = xdo({"search", "--all", "--onlyvisible", "--pid", QString::number(second.processId()),
                            "--name", "^Zelvan$"})
                           .section('\n', 0, 0);
            return !question.isEmpty();
        },
        20000);
    ASSERT_FALSE(question.isEmpty()) << "no already-running question\n" << road.log().right(2000).toStdString();
    xdo({"key", "--window", question, "space"});
    ASSERT_TRUE(second.state() == QProcess::NotRunning || second.waitForFinished(20000)) << "the second copy must end";
    EXPECT_EQ(second.exitCode(), 0);

    // The running copy's service was not touched.
    EXPECT_EQ(road.watchServices(), std::vector<qint64>{service});
    EXPECT_FALSE(road.log().contains("The watch service ended unexpectedly"));

    // Killed from outside all the same, it comes back, and says so once.
    ASSERT_EQ(::kill(pid_t(service), SIGKILL), 0);
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<qint64> now = road.watchServices();
            return now.size() == 1 && now.front() != service;
        },
        20000))
        << road.log().right(3000).toStdString();
    EXPECT_EQ(road.log().count("The watch service ended unexpectedly; it is started again"), 1);

    // A screen grab started now is reported.
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "x11grab", "-video_size", "64x64", "-framerate",
                            "2", "-i", qEnvironmentVariable("ZELVAN_TEST_DISPLAY"), "-f", "null", "-"});
    ASSERT_TRUE(ffmpeg.waitForStarted(5000));
    EXPECT_TRUE(road.waitForLog("Watch service: the screen is captured", 20000)) << road.log().right(3000).toStdString();
    ffmpeg.kill();
    ffmpeg.waitForFinished(3000);
    EXPECT_TRUE(road.waitForLog("Watch service: the screen is no longer captured", 20000));

    // The program's own end stops its service for good.
    ASSERT_EQ(::kill(pid_t(road.programPid()), SIGTERM), 0);
    EXPECT_TRUE(road.waitForExit(30));
    EXPECT_TRUE(waitFor([&] { return road.watchServices().empty(); }, 10000));
    EXPECT_EQ(road.log().count("The watch service ended unexpectedly"), 1);
}

TEST(Road, AnLmsLinkLeadsToTheExamStartAndOnToTheChecksWithoutShowingItsKey) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    // A recorder list that no process of a test beside this one matches.
    server.admin("next-answer",
                 {{"route", "mod_api/black_list_mac/"},
                  {"body", {{"status", "success"}, {"recording_programs_list", "no-such-recorder"}}}});
    // The key holds characters that mean something in a query: "+", "&" and "#".
    const QString key = "K+&#ey-S3cr";
    const QString link = lmsLink(server, "LMS-QUIZ-0001", -60, 60, "K%2B%26%23ey-S3cr");
    Road road(server, {link});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Good Luck in your Exam!")) << road.log().toStdString();
    EXPECT_TRUE(road.wait("Please close all running programs except Zelvan"));
    ASSERT_TRUE(road.press("Continue"));
    ASSERT_TRUE(road.waitForLog("Check window shown")) << road.log().toStdString();
    EXPECT_EQ(server.requests("mod_api/get_team_url_new/").size(), 1u);
    EXPECT_TRUE(waitFor([&] { return server.requests("mod_api/received_exam_start/").size() == 1; }, 10000));
    EXPECT_TRUE(server.requests("notification/mac_version/").empty());
    // The link asks the newer route (the splash too, when it appeared before the link replaced it).
    EXPECT_GE(server.requests("notification/mac_version2/").size(), 1u);

    const QString out = road.programOutput();
    EXPECT_TRUE(
        out.contains("[Moodle] Parsed — eventId=LMS-QUIZ-0001 studentId=42 studentName=Ann Lee limit=90"))
        << out.toStdString();
    EXPECT_TRUE(out.contains(
        "[Moodle] built examURL=" + server.baseURL() +
        "lms/availability/condition/zelvan/autologin.php?key=***&cmid=7&startquiz=startquiz%3D1"))
        << out.toStdString();
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(road.programPid()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray args = cmdline.readAll();
    EXPECT_TRUE(args.contains("bin/zelvan"));
    for (const QString& secret : {key, QString("K%2B%26%23ey"), QString("S3cr")}) {
        EXPECT_FALSE(road.log().contains(secret)) << secret.toStdString();
        EXPECT_FALSE(out.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(args.contains(secret.toUtf8())) << secret.toStdString();
    }
}

TEST(Road, InvitationsVersionsAndTheExamWindowPickTheScreen) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    struct Case {
        const char* what;
        QString link;
        int version;
        QString screen;                                    // an element of the screen reached
        std::string route = "notification/mac_version2/";  // the version route the link asks
    };
    const Case cases[] = {
        {"not started yet", lmsLink(server, "LMS-QUIZ-0001", 60, 120, "K"), 2,
         "This exam session has not started yet."},
        {"expired", lmsLink(server, "LMS-QUIZ-0001", -120, -60, "K"), 2, "This exam session has expired."},
        {"a newer version", "zelvan://!sprnt!-Q@QNOREC-0002/Di%20Ro", 3, "Download"},
        {"field 1 equal to 3 asks the older route", lmsLink(server, "3", -60, 60, "K"), 3, "Download",
         "notification/mac_version/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.admin("version", {{"version", c.version}, {"link", "https://zelvan.example/download"}});
        // The link asks its route (the splash asks the newer one too, when it appears before the
        // link's screen takes its place).
        const std::size_t before = server.requests(c.route).size();
        Road road(server, {c.link});
        ASSERT_TRUE(road.ready());
        EXPECT_TRUE(road.wait(c.screen)) << road.log().toStdString();
        EXPECT_TRUE(waitFor([&] { return server.requests(c.route).size() > before; }, 10000));
    }
    EXPECT_EQ(server.requests("notification/mac_version/").size(), 1u);
    server.admin("version", {{"version", 2}, {"link", "https://zelvan.example/download"}});

    // An invitation fills the login screen; Login sends what it was given.
    Road road(server, {"zelvan://!sprnt!-Q@QNOREC-0002/Di%20Ro"});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    EXPECT_EQ(road.text("Enter your Event Code"), "NOREC-0002");
    EXPECT_EQ(road.text("Enter your Email, ID or Name"), "Di Ro");
    ASSERT_TRUE(road.press("Login"));
    ASSERT_TRUE(road.waitForLog("Check window shown")) << road.log().toStdString();
    const json sent = server.requests("mod_api/add_not_reg_student_new/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["fields"]["e_code"], "NOREC-0002");
    EXPECT_EQ(sent[0]["fields"]["s_name"], "Di Ro");
}

TEST(Road, ATypedTrialCodeGoesThroughTheChecksAndTheExamToTheSessionClose) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {});
    ASSERT_TRUE(road.ready());
    // Monitoring started: the machine description arrives.
    const std::string entered = enterTrialExam(road, server);
    ASSERT_TRUE(entered.empty()) << entered << "\n" << road.log().right(3000).toStdString();
    ASSERT_EQ(road.watchServices().size(), 1u);
    // The trial exam's questions in the exam page the program carries: the student answers two.
    ASSERT_TRUE(road.wait("Mercury", 60, "radio button")) << road.log().right(3000).toStdString();
    ASSERT_TRUE(road.click("Mercury", "radio button"));
    ASSERT_TRUE(road.click("True", "radio button"));
    // The microphone's evidence reaches the server while the exam runs, with the sample's voice in it.
    expectVoiceEvidence(road, server, "Audio_cheat_5D2E7B0C41F3A98E6C07B2D_");
    // The server answers the report late, so the session-end screen waits a while: it waits on the
    // screen, not minimized with the exam window whose place it takes behind the exam browser.
    server.admin("next-answer", {{"route", "external_notifications/upload_single_cheat/"},
                                 {"match_file", "report.csv"},
                                 {"body", {{"status", "done"}}},
                                 {"delay_ms", 8000}});
    ASSERT_TRUE(road.press("End") && road.wait("Do you want to end your exam?", 30));
    ASSERT_TRUE(road.press("Ok", "push button") && road.wait("Close Browser", 60, "push button"))
        << road.log().right(3000).toStdString();
    EXPECT_TRUE(waitFor([&] { return !viewableWindows(road).isEmpty(); }, 5000))
        << "the waiting session-end screen is not on the screen\n" << road.log().right(3000).toStdString();
    ASSERT_TRUE(waitForSessionClosed(road)) << road.log().right(3000).toStdString();
    // The answers went out (during the exam or in the end's last pass), with their exam's details.
    std::map<std::string, json> answers;
    for (const json& r : server.requests("examination/pc_submit_answers2/"))
        for (const json& a : json::parse(r["fields"]["answers"].get<std::string>()))
            answers[a["questionId"].get<std::string>()] = a;
    ASSERT_TRUE(answers.count("q1") && answers.count("q2")) << road.log().right(3000).toStdString();
    EXPECT_EQ(answers["q1"]["answer"], "Mercury");
    EXPECT_EQ(answers["q1"]["eventCode"], "5D2E7B0C41F3A98E6C07B2D");
    EXPECT_EQ(answers["q2"]["answer"], "true");

    const std::set<std::string> files = uploadedFiles(server);
    std::string all;
    for (const std::string& f : files) all += f + " ";
    EXPECT_TRUE(uploaded(server, "report.csv").startsWith("Cheating type,Cheating attempt,")) << all;
    EXPECT_FALSE(uploaded(server, "system_info.txt").isEmpty()) << all;
    // The face and ID picture of the checks, and the same picture as the exam's identity report.
    EXPECT_GT(uploaded(server, "faceidcard.jpg").size(), 1000) << all;  // scrambled on the way
    EXPECT_EQ(server.requests("external_notifications/student_identification/").size(), 1u);
    EXPECT_FALSE(QImage::fromData(uploaded(server, "image.jpg")).isNull()) << all;
    // Close ends the program, and with it the watch service it started.
    ASSERT_TRUE(road.press("Close", "push button"));
    EXPECT_TRUE(road.waitForExit(30));
    EXPECT_TRUE(waitFor([&] { return road.watchServices().empty(); }, 10000));
}

// An event whose identification picture is the student's profile photo: the picture saved as
// "faceidcard.jpg" is recompressed (as the evidence pictures are) before it goes out as the
// exam's "image.jpg".
TEST(Road, TheProfilePhotoAsIdentificationPictureIsSentRecompressed) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    ASSERT_TRUE(road.type("Enter your Event Code", "LMS-QUIZ-0001"));  // "same_prof"
    ASSERT_TRUE(road.type("Enter your Email, ID or Name", "Ann Lee"));
    ASSERT_TRUE(road.press("Login"));
    ASSERT_TRUE(road.wait("Take Face Picture") && road.press("Take Face Picture"));
    bool taken = false;
    for (int attempt = 0; attempt < 5 && !taken; ++attempt) {
        ASSERT_TRUE(road.wait("Scan image"));
        ASSERT_TRUE(waitFor([&] { return road.description("Camera picture") == "Live picture"; }, 60000));
        ASSERT_TRUE(road.press("Scan image"));
        taken = road.wait("Ok", 15, "push button");
        if (!taken) {
            ASSERT_TRUE(road.press("Cancel", "push button"));
        }
    }
    ASSERT_TRUE(taken && road.press("Ok", "push button"));
    ASSERT_TRUE(road.pressWhenEnabled("Continue"));
    ASSERT_TRUE(passChecks(road, server));
    ASSERT_TRUE(waitFor([&] { return uploadedFiles(server).count("image.jpg") > 0; }, 60000))
        << road.log().right(3000).toStdString();
    const QByteArray picture = uploaded(server, "image.jpg");
    EXPECT_FALSE(QImage::fromData(picture, "JPEG").isNull());
    // Its quantisation tables: a picture written at quality 100 has only ones in them.
    std::vector<int> steps;
    for (qsizetype at = 2; at + 4 <= picture.size();) {
        if (uchar(picture[at]) != 0xFF) break;
        const uchar marker = uchar(picture[at + 1]);
        const int length = (uchar(picture[at + 2]) << 8) | uchar(picture[at + 3]);
        if (marker == 0xDA) break;  // the picture's data begins
        if (marker == 0xDB)
            for (qsizetype i = at + 4; i < at + 2 + length && i < picture.size();) {
                const bool wide = (uchar(picture[i]) >> 4) != 0;
                for (int k = 0; k < 64; ++k)
                    steps.push_back(wide ? (uchar(picture[i + 1 + 2 * k]) << 8) | uchar(picture[i + 2 + 2 * k])
                                         : uchar(picture[i + 1 + k]));
                i += 1 + (wide ? 128 : 64);
            }
        at += 2 + length;
    }
    ASSERT_FALSE(steps.empty()) << "no quantisation table";
    EXPECT_GT(*std::max_element(steps.begin(), steps.end()), 1) << "the picture is still at quality 100";
}

TEST(Road, AnLmsLinkGoesThroughTheQuizToTheSessionCloseAndALaterLinkOnlyWarns) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    // An LMS quiz with the microphone watched and no face check, so that the checks need no pictures.
    server.admin("events", {{"code", "LMS-SHORT-0006"},
                            {"eve_name", "Chemistry: Short quiz"},
                            {"duration", 45},
                            {"with_url", true},
                            {"url", server.baseURL().toStdString() + "lms/mod/quiz/view.php?id=7"},
                            {"access_type", "2"},
                            {"exam", true},
                            {"face_rec", false},
                            {"microphone", true},
                            {"is_monitor", true},
                            {"recording_type", "0"},
                            {"recording_programs", false},
                            {"proctor_method_int", 1}});
    server.admin("next-answer",
                 {{"route", "mod_api/black_list_mac/"},
                  {"body", {{"status", "success"}, {"recording_programs_list", "no-such-recorder"}}}});
    const QString link = lmsLink(server, "LMS-SHORT-0006", -60, 60, "K3y");
    Road road(server, {link});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Good Luck in your Exam!")) << road.log().toStdString();
    ASSERT_TRUE(road.press("Continue"));
    ASSERT_TRUE(passChecks(road, server));
    // The quiz page of the stand-in LMS, reached through its auto-login page; its link opens the attempt.
    ASSERT_TRUE(road.wait("Attempt quiz now", 60, "link")) << road.log().right(3000).toStdString();
    EXPECT_EQ(server.requests("lms/availability/condition/zelvan/autologin.php").size(), 1u);
    // A click can land while the full-screen browser is still settling its place on a loaded
    // machine; the link is clicked again while the attempt page has not been asked for.
    bool attempted = false;
    for (int attempt = 0; attempt < 4 && !attempted; ++attempt) {
        if (!road.click("Attempt quiz now", "link") && attempt > 0) break;  // the page moved on
        attempted =
            waitFor([&] { return !server.requests("lms/mod/quiz/attempt.php").empty(); }, 10000);
    }
    ASSERT_TRUE(attempted || waitFor([&] { return !server.requests("lms/mod/quiz/attempt.php").empty(); },
                                     20000))
        << road.log().right(3000).toStdString();
    // The attempt page starts monitoring.
    ASSERT_TRUE(waitFor([&] { return uploadedFiles(server).count("system_info.txt") > 0; }, 60000))
        << road.log().right(3000).toStdString();
    ASSERT_EQ(road.watchServices().size(), 1u);

    // A second link while the exam runs is refused with the alert; the exam goes on.
    {
        QProcess later;
        later.setProcessEnvironment(road.environment());
        later.start(test::buildDir() + "/bin/zelvan", {link});
        ASSERT_TRUE(later.waitForFinished(30000));
        EXPECT_EQ(later.exitCode(), 0);
    }
    const QString running =
        "The exam is already running. Please end the exam properly if you want to launch another session.";
    ASSERT_TRUE(road.wait(running, 30));
    ASSERT_TRUE(road.press("Ok", "push button"));
    EXPECT_TRUE(
        road.send({{"cmd", "gone"}, {"name", running.toStdString()}, {"timeout", 10}}).value("ok", false));
    EXPECT_TRUE(road.wait("Finish attempt", 10, "push button"));
    // The microphone's evidence reaches the server while the quiz runs, with the sample's voice in it.
    expectVoiceEvidence(road, server, "Audio_cheat_LMS-SHORT-0006_");

    // Finishing the attempt leads to the review page, which ends the exam.
    // (The exam ends as the browser turns to the review page. A click that only brings the window
    // back to the front after the alert is clicked again.)
    bool ended = false;
    for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
        if (!road.click("Finish attempt", "push button")) break;  // the page is gone already
        ended = road.wait("Session end", 10);
    }
    ASSERT_TRUE(ended || road.wait("Session end", 60)) << road.log().right(3000).toStdString();
    EXPECT_EQ(server.requests("lms/mod/quiz/processattempt.php").size(), 1u);
    ASSERT_TRUE(waitForSessionClosed(road)) << road.log().right(3000).toStdString();
    const std::set<std::string> files = uploadedFiles(server);
    std::string all;
    for (const std::string& f : files) all += f + " ";
    EXPECT_TRUE(uploaded(server, "report.csv").startsWith("Cheating type,Cheating attempt,")) << all;
    EXPECT_FALSE(uploaded(server, "system_info.txt").isEmpty()) << all;
    // Close ends the program, and with it the watch service it started.
    ASSERT_TRUE(road.press("Close", "push button"));
    EXPECT_TRUE(road.waitForExit(30));
    EXPECT_TRUE(waitFor([&] { return road.watchServices().empty(); }, 10000));
}

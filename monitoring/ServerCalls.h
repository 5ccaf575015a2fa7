#pragma once
// The few server exchanges of the exam session and the evidence services, in one place.

#include <QByteArray>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvan::ServerCalls {

// `single` upload of a file (or of bytes) under fileName on the evidence list of Network::Que;
// handler gets the upload's success flag on the main queue. Evidence is sent until the server
// takes it; with once (the student's files) a refusal reaches the handler as false.
void single(const QString& file, const QString& fileName, std::function<void(bool)> handler, bool once = false);
void singleData(const QByteArray& data, const QString& fileName, std::function<void(bool)> handler);

// One attempt of the exam-start request: the parsed answer, or nullopt after a transport error.
void startExam(std::function<void(std::optional<nlohmann::json>)> completion);

// The exam-started notice, repeated until it gets through; its answer is ignored.
void startStudentEvent();

}  // namespace zelvan::ServerCalls

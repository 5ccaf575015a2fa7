// Inbound channel payloads, as the receive loop hands them to the exam screen's decoder: the
// first byte picks the topic, the rest is the payload (read as UTF-8 with replacements).
#include "messaging/MQTT.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    using Topic = zelvan::MQTT::Topic;
    const Topic topic = data[0] % 3 == 0 ? Topic::home : data[0] % 3 == 1 ? Topic::sub : Topic::mobileFlag;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    auto result = zelvan::MQTT::Message::decode(text, topic);
    if (auto* message = std::get_if<zelvan::MQTT::Message>(&result)) (void)message->text.size();
    return 0;
}

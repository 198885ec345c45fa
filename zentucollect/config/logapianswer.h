#pragma once

// What an answer of the log API server is: a JSON body whose root holds the
// object "data" with its "code". Whether a request was answered at all is
// told by that envelope, not by the HTTP status: a refusal (any code other
// than "1", also behind an HTTP error status) is the server's answer and is
// never sent again, while a request that got no envelope (no connection, a
// time-out, a reset, an error page) may be followed by a second look at the
// task list.

#include <QByteArray>
#include <QString>

class QObject;

namespace LogApiAnswer {

// What an answer's "code" (compared as text) says.
enum class Code {
    Accepted, // "1"
    Refused,  // "0"
    Other,    // anything else, or no code
};
Code codeOf(const QString& code);

// True when `body` is such an envelope; its "code" as text in *code.
bool readEnvelope(const QByteArray& body, QString* code = nullptr);

// The answer that `sender` (the completion's response, may be null) holds:
// true when it carries the envelope, whatever the request's outcome.
bool wasAnswered(QObject* sender, QString* code = nullptr);

} // namespace LogApiAnswer

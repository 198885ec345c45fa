#pragma once

// Reading the answers of the token endpoint and of the storage service: the
// only parts of an upload that look into text from the network. Each reader
// takes the body as it came and returns what the upload may use, nothing of
// it trusted beyond what is checked here.

#include <QByteArray>
#include <QString>

namespace UploadAnswer {

// Only a bare host name with an optional port, or a bracketed IPv6 literal
// with an optional port, may receive the upload token: an answer cannot
// redirect it to a path, a user-info trick or another query.
bool isPlainHostName(const QString& host);
// The token must stay a single header value.
bool isUsableToken(const QString& token);

// The token answer as it may be logged: every "token" member holding a
// scalar is emptied, and `tokenValue` is removed wherever else it appears
// (also where a removal would join two halves of it again).
QString bodyForLog(const QByteArray& body, const QString& tokenValue);
// The token a token answer carries, or empty (for bodyForLog).
QString tokenInAnswer(const QByteArray& body);

enum class TokenResult { NotJson, NoToken, Unusable, Ok };
// The envelope {"data":{"code":1,"token":{"token":"..."}}}; the token in
// *token when Ok.
TokenResult readToken(const QByteArray& body, QString* token);

struct Initiate {
    QString uploadId, chunk, zone;
};
enum class InitiateResult { NotJson, ZoneRefused, Ok };
// {"uploadid":..,"chunk":..,"zone":..}; missing members read as empty; the
// zone must be a plain host name (else nothing is kept, *out unchanged
// except its zone, for the log line).
InitiateResult readInitiate(const QByteArray& body, Initiate* out);

// The last-part answer {"partnumber":"N"}: false when the body is no JSON
// object. *next is the part to send next: N + 1, or 0 without a usable N.
bool readLastPart(const QByteArray& body, int* next);

// The file-information answer {"filestatus":"0"} (stored); false when the
// body is no JSON object.
bool readFileStatus(const QByteArray& body, bool* stored);

// A complete request is answered by its status alone.
enum class CompleteResult { Stored, TokenRefused, Failed };
CompleteResult readComplete(bool transferred, unsigned int status);

} // namespace UploadAnswer

#pragma once

namespace orvane {

class JSValue;

// Field checks of the speaker records.
namespace SpeakerSchemas {

// A string, not blank after trimming, at most `maximum` UTF-16 units, without
// Cc, Cf, Zl or Zp scalars.
bool isText(const JSValue* value, long maximum);
// 1 to 200 bytes: an ASCII letter or digit, then letters, digits or "._:/@+-".
bool isId(const JSValue* value);

} // namespace SpeakerSchemas
} // namespace orvane

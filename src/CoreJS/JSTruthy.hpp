#pragma once

namespace orvane {

class JSValue;

namespace JSText {

// JavaScript truthiness: absent, null, false, 0, -0, NaN and "" are false;
// every other value, empty arrays and objects included, is true.
bool isTruthy(const JSValue* value);

}  // namespace JSText
}  // namespace orvane

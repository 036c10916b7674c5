/*
 * Turns a control message code into a log-friendly name with its decimal value, covering each code
 * constant declared in messages.hpp.
 */
#include "wire/messages.hpp"

#include "util/format.hpp"

namespace wp::wire {

// Takes int, so values outside 0..255 are accepted and simply fall to the unknown form.
std::string MessageName(int code) {
  const char* name = nullptr;
  switch (code) {
    case MSG_WEB_CONNECTION: name = "MSG_WEB_CONNECTION"; break;
    case MSG_WEB_CONNECTION_REPLY: name = "MSG_WEB_CONNECTION_REPLY"; break;
    case MSG_WEB_CONNECTION_CLOSE: name = "MSG_WEB_CONNECTION_CLOSE"; break;
    case MSG_WEB_CONNECTION_CLOSE_REPLY: name = "MSG_WEB_CONNECTION_CLOSE_REPLY"; break;
    case MSG_REGISTER: name = "MSG_REGISTER"; break;
    case MSG_REGISTER_REPLY: name = "MSG_REGISTER_REPLY"; break;
    case MSG_RESOLVE_SESSION: name = "MSG_RESOLVE_SESSION"; break;
    case MSG_RESOLVE_SESSION_REPLY: name = "MSG_RESOLVE_SESSION_REPLY"; break;
    case MSG_WEB_CONNECTION_STATUS_MESSAGE_REQUEST: name = "MSG_WEB_CONNECTION_STATUS_MESSAGE_REQUEST"; break;
    case MSG_EXTENDER_CONNECT: name = "MSG_EXTENDER_CONNECT"; break;
    case MSG_EXTENDER_CONNECT_REPLY: name = "MSG_EXTENDER_CONNECT_REPLY"; break;
    case MSG_EXTENDER_VERIFY: name = "MSG_EXTENDER_VERIFY"; break;
    case MSG_EXTENDER_VERIFY_REPLY: name = "MSG_EXTENDER_VERIFY_REPLY"; break;
    case MSG_WEB_UPGRADE_UPLOAD_REQUEST: name = "MSG_WEB_UPGRADE_UPLOAD_REQUEST"; break;
    case MSG_WEB_UPGRADE_UPLOAD_RESPONSE: name = "MSG_WEB_UPGRADE_UPLOAD_RESPONSE"; break;
    case MSG_WEB_UPGRADE_FILE_UPLOAD: name = "MSG_WEB_UPGRADE_FILE_UPLOAD"; break;
    // Unknown codes carry no name, only the number in braces, so code 200 gives {unknown 200}.
    default: return Sprintf("{unknown %d}", code);
  }
  // Known codes give the constant's name and the code in brackets: 0x2F gives
  // MSG_WEB_UPGRADE_FILE_UPLOAD[47].
  return Sprintf("%s[%d]", name, code);
}

}  // namespace wp::wire

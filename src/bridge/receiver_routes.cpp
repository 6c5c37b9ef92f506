// The receiver's routes: the checks every request passes, the extension's event post, health,
// bridge info and command poll, and the hand-over of other routes to the extra router.
#include <string>

#include "bridge/bridge_util.h"
#include "bridge/json_body.h"
#include "bridge/receiver_impl.h"
#include "bridge/token.h"
#include "core/logging.h"
#include "core/text_util.h"

namespace kivo::bridge {

using namespace detail;

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// Marks a router's answer so the error handler leaves it as the router made it; removed before
// the answer is sent.
constexpr const char* kRouterMark = "X-Kivo-Router-Answer";
// Requests whose body httplib still has to read are parked on this one path, so that httplib's
// route patterns (std::regex, which recurses per character) only ever see a short fixed path;
// the real route is taken from the request target afterwards.
constexpr const char* kBodySlot = "/";

}  // namespace

void LocalReceiver::Impl::install_handlers() {
  httplib::Server& s = *server;
  s.set_keep_alive_max_count(1);
  s.set_payload_max_length(opt.max_body_bytes);
  s.set_default_headers({{"Server", opt.server_header}});
  s.set_pre_routing_handler([this](const Request& req, Response& res) { return pre_route(req, res); });
  s.Post(kBodySlot, [this](const Request& req, Response& res) {
    const Target target = split_target(req.target);
    const std::string route = route_of(target.raw_path);
    if (is_event_route(route)) {
      handle_event_post(req, req.body, res);
    } else {
      call_router("POST", route, target.query, req.body, res);
    }
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    if (!res.body.empty() || res.has_header(kRouterMark)) return HandlerResponse::Unhandled;
    const char* code = "error";
    switch (res.status) {
      case 400:
        // A request parked for its body that ends in 400 could not be read in full.
        code = req.method == "POST" && req.path == kBodySlot ? "read_failed" : "bad_request";
        break;
      case 404: code = "not_found"; break;
      case 411: code = "length_required"; break;
      case 413: code = "payload_too_large"; break;
      case 414: code = "uri_too_long"; break;
      case 416: code = "range_not_satisfiable"; break;
      case 500: code = "handler_failed"; break;
      default: break;
    }
    send_json(res, res.status, error_body(code));
    return HandlerResponse::Handled;
  }));
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    send_json(res, 500, error_body("handler_failed"));
  });
  s.set_post_routing_handler([](const Request&, Response& res) { res.headers.erase(kRouterMark); });
}

HandlerResponse LocalReceiver::Impl::pre_route(const Request& req, Response& res) {
  // The request object is httplib's own non-const local; these edits keep it from compressing
  // or slicing our answers.
  auto& editable = const_cast<Request&>(req);
  editable.headers.erase("Accept-Encoding");
  editable.ranges.clear();

  // A web page that resolves its own host name to 127.0.0.1 (DNS rebinding) sends that name as
  // Host; refusing every other Host keeps such pages from reading the token.
  if (!host_allowed(req, port)) {
    send_json(res, 421, error_body("invalid_host"));
    return HandlerResponse::Handled;
  }
  if (!origin_allowed(req, port)) {
    send_json(res, 403, error_body("forbidden"));
    return HandlerResponse::Handled;
  }

  const Target target = split_target(req.target);
  const std::string route = route_of(target.raw_path);
  if (req.method == "GET") {
    handle_get(route, target, res);
    return HandlerResponse::Handled;
  }
  if (req.method != "POST") {
    send_json(res, 405, error_body("method_not_allowed"));
    res.set_header("Allow", "GET, POST");
    return HandlerResponse::Handled;
  }

  // httplib would inflate a compressed body without any size limit.
  const std::string encoding = to_lower_ascii(trim(req.get_header_value("Content-Encoding")));
  if (!encoding.empty() && encoding != "identity") {
    send_json(res, 415, error_body("unsupported_encoding"));
    return HandlerResponse::Handled;
  }
  // Chunked bodies bypass httplib's size limit; the extension always sends a length.
  if (req.has_header("Transfer-Encoding")) {
    send_json(res, 411, error_body("length_required"));
    return HandlerResponse::Handled;
  }

  const ContentLength length = read_content_length(req);
  const auto max = static_cast<long long>(opt.max_body_bytes);
  if (is_event_route(route)) {
    if (length.kind != ContentLength::Kind::Valid || length.value < 0) {
      send_json(res, 411, error_body("length_required"));
      return HandlerResponse::Handled;
    }
    if (length.value > max) {
      send_json(res, 413, error_body("payload_too_large"));
      return HandlerResponse::Handled;
    }
    if (length.value == 0) {
      handle_event_post(req, std::string(), res);
      return HandlerResponse::Handled;
    }
  } else {
    if (length.kind == ContentLength::Kind::Valid && (length.value < 0 || length.value > max)) {
      send_json(res, 413, error_body("payload_too_large"));
      return HandlerResponse::Handled;
    }
    // A missing or unreadable length counts as an empty body.
    if (length.kind != ContentLength::Kind::Valid || length.value == 0) {
      call_router("POST", route, target.query, std::string(), res);
      return HandlerResponse::Handled;
    }
  }
  // Room for the whole body at once (no regrowth while reading) plus the parser's padding.
  editable.body.reserve(static_cast<std::size_t>(length.value) + kJsonPadding);
  editable.path = kBodySlot;
  return HandlerResponse::Unhandled;
}

void LocalReceiver::Impl::handle_get(const std::string& route, const Target& target, Response& res) {
  if (route == "/health") {
    send_json(res, 200, Json{{"ok", true}, {"tool", opt.tool_slug}, {"version", kConnectionFileVersion}});
    return;
  }
  if (route == "/bridge-info") {
    if (stopped_flag.load()) return send_json(res, 503, error_body("receiver_unavailable"));
    send_json(res, 200,
              Json{{"ok", true},
                   {"tool", opt.tool_slug},
                   {"version", kConnectionFileVersion},
                   {"host", opt.host},
                   {"port", port},
                   {"token", opt.token},
                   {"pending_commands", commands.size()}});
    return;
  }
  if (route == "/command/next") {
    if (stopped_flag.load()) return send_json(res, 503, error_body("receiver_unavailable"));
    const std::string given = first_query_value(parse_query_map(target.query), "token");
    if (!token_equals(given, opt.token)) return send_json(res, 403, error_body("forbidden"));
    std::optional<Json> item = owner->pop_next_command();
    send_json(res, 200, Json{{"ok", true}, {"command", item ? std::move(*item) : Json(nullptr)}});
    return;
  }
  call_router("GET", route, target.query, std::string(), res);
}

void LocalReceiver::Impl::handle_event_post(const Request& req, const std::string& body, Response& res) {
  std::optional<Json> envelope = parse_json_body(body);
  if (!envelope) return send_json(res, 400, error_body("invalid_json"));
  if (!envelope->is_object()) return send_json(res, 400, error_body("invalid_payload"));
  if (!token_equals(json_to_text(member(*envelope, "token")), opt.token)) {
    return send_json(res, 403, error_body("forbidden"));
  }
  std::string event = json_to_text(member(*envelope, "event"));
  if (event.empty()) return send_json(res, 400, error_body("event_required"));
  if (stopped_flag.load()) return send_json(res, 503, error_body("receiver_unavailable"));
  try {
    owner->publish(event, std::move(*envelope), req.remote_addr, req.target);
  } catch (...) {
    log_swallowed_exception_once("receiver.publish", "Receiver could not queue an event",
                                 {{"event", utf8_truncate(event, 80)}});
    return send_json(res, 500, error_body("publish_failed"));
  }
  Json ack{{"ok", true}, {"accepted", event}};
  try {
    Json state = widget_state_copy();
    if (!state.empty()) ack["widget_state"] = std::move(state);
  } catch (...) {
  }
  send_json(res, 202, ack);
}

void LocalReceiver::Impl::call_router(const std::string& method, const std::string& route,
                                      const std::string& query, const std::string& body, Response& res) {
  std::shared_ptr<const ExtraRouter> current;
  {
    std::unique_lock lock(router_mutex);
    // Routes on their way (expect_extra_router) are waited for, not refused.
    router_installed.wait_until(lock, router_expected_until, [&] {
      return router || std::chrono::steady_clock::now() >= router_expected_until;
    });
    current = router;
  }
  if (!current || !*current) return send_json(res, 404, error_body("not_found"));
  std::optional<RouterResponse> answer;
  try {
    answer = (*current)(method, route, parse_query_map(query), body);
  } catch (...) {
    log_swallowed_exception_once("receiver.extra_router." + route, "Receiver route handler failed",
                                 {{"method", method}, {"route", utf8_truncate(route, 120)}});
    return send_json(res, 500, error_body("handler_failed"));
  }
  if (!answer) return send_json(res, 404, error_body("not_found"));
  if (answer->status < 100 || answer->status > 599) return send_json(res, 500, error_body("handler_failed"));
  res.status = answer->status;
  res.set_content(std::move(answer->body), answer->content_type.c_str());
  res.set_header(kRouterMark, "1");
}

}  // namespace kivo::bridge

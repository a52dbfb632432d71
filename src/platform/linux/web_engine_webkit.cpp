// The WebKitGTK engine, built as the module zembra-webview.so (see web_engine.h).
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "build_config.h"
#include "platform/linux/web_engine.h"

namespace zembra {
namespace {

constexpr guint kReleaseSeconds = 5;

class WebKitEngine final : public WebEngine {
 public:
  explicit WebKitEngine(WebEngineHooks hooks) : hooks_(std::move(hooks)) {
    // A driven session lives on the default context, which it finds by itself and which stays for good.
    if (automated()) {
      context_ = webkit_web_context_get_default();
      set_up_context();
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
  }

  GtkWidget* create_view(const std::string& label, const std::string& page, GtkWidget* sibling) override {
    if (!context_) {
      context_ = webkit_web_context_new();
      set_up_context();
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(hooks_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // A driven session only accepts views made for it, so under automation every view is one.
    gboolean automated = this->automated();
    // A related view shares its sibling's web process (starting one takes the best part of 200 ms) but keeps
    // its own content manager, so its calls still carry its own label.
    auto* view = sibling ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sibling,
                                                        "user-content-manager", content,
                                                        "is-controlled-by-automation", automated, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                        "user-content-manager", content,
                                                        "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);
    set_label(GTK_WIDGET(view), label);
    g_signal_connect(content, "script-message-with-reply-received::zembra", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zembra", nullptr);
    g_object_set_data(G_OBJECT(content), "zembra-view", view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    webkit_web_view_load_uri(view, (hooks_.app_origin + page).c_str());
    ++views_;
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), this);
    return GTK_WIDGET(view);
  }

  void run_script(GtkWidget* view, const std::string& script) override {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void set_label(GtkWidget* view, const std::string& label) override {
    g_object_set_data_full(G_OBJECT(view), "zembra-label", g_strdup(label.c_str()), g_free);
  }

  bool broken(GtkWidget* view) override { return g_object_get_data(G_OBJECT(view), "zembra-failed") != nullptr; }

  // Opaque, the view lays the pages' darkest ground (#181a1f) under them, so a translucent page comes out as it
  // would over a dark desktop.
  void set_opaque(GtkWidget* view, bool opaque) override {
    GdkRGBA ground = opaque ? GdkRGBA{24 / 255.0, 26 / 255.0, 31 / 255.0, 1} : GdkRGBA{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &ground);
  }

 private:
  bool automated() const { return build::kTestBridge && hooks_.automation; }

  void set_up_context() {
    webkit_web_context_register_uri_scheme(context_, "zembra", on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zembra");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zembra");
  }

  // A few seconds after its last view the context goes, and with it WebKit's web and network processes: an app
  // back in the tray holds none of the engine's memory. The next window starts them again. The wait lets the
  // pages' storage settle and a window opened again at once find the processes still there.
  static void on_view_destroyed(GtkWidget*, gpointer self) {
    auto* engine = static_cast<WebKitEngine*>(self);
    if (--engine->views_ > 0 || engine->automated()) return;
    // Only the wait after the latest last view counts: one begun before a window that came and went since
    // would cut that window's wait short.
    struct Wait {
      WebKitEngine* engine;
      unsigned emptied;
    };
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kReleaseSeconds, [](gpointer data) -> gboolean {
      auto* wait = static_cast<Wait*>(data);
      if (wait->emptied == wait->engine->emptied_) release_context(wait->engine);
      return G_SOURCE_REMOVE;
    }, new Wait{engine, ++engine->emptied_}, [](gpointer data) { delete static_cast<Wait*>(data); });
  }

  static void release_context(WebKitEngine* engine) {
    if (engine->views_ == 0 && engine->context_) {
      g_clear_object(&engine->context_);
      // The views' memory is back in the allocator; hand its free pages back to the system now and once more
      // when the processes' connections have closed.
      malloc_trim(0);
      g_timeout_add_seconds(2, [](gpointer self) -> gboolean {
        malloc_trim(0);
        auto* engine = static_cast<WebKitEngine*>(self);
        if (!engine->context_ && engine->hooks_.on_released) engine->hooks_.on_released();
        return G_SOURCE_REMOVE;
      }, engine);
    }
  }

  // WebDriver sessions (test builds only): the session's browsing context is the "main" window.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(std::string(build::kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(build::kPackageName).c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    auto* engine = static_cast<WebKitEngine*>(self);
    GtkWidget* view = engine->hooks_.automation_view ? engine->hooks_.automation_view() : nullptr;
    return view ? WEBKIT_WEB_VIEW(view) : nullptr;
  }

  static gboolean on_message(WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* engine = static_cast<WebKitEngine*>(self);
    auto* view = WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(content), "zembra-view"));
    const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "zembra-label")) : nullptr;
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    gchar* text = jsc_value_to_string(message);
    WebCall call{label ? label : "", uri ? uri : "", text ? text : "", nullptr};
    g_free(text);
    webkit_script_message_reply_ref(reply);
    // The reply's value must live in the page's own JavaScript context: a context made for the reply alone is
    // a second engine per call, and tearing it down while the page runs crashed WebKit's allocator.
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    auto once = std::make_shared<std::once_flag>();
    call.respond = [post = engine->hooks_.post_to_main, reply, context, once](bool ok, std::string body) {
      std::call_once(*once, [&] {
        post([reply, context, ok, body = std::move(body)] {
          if (ok) {
            JSCValue* value = jsc_value_new_string(context, body.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
          } else {
            webkit_script_message_reply_return_error_message(reply, body.c_str());
          }
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
      });
    };
    if (engine->hooks_.on_call) engine->hooks_.on_call(std::move(call));
    else call.respond(false, "the app is not ready");
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* engine = static_cast<WebKitEngine*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view target = uri ? uri : "";
      // Only the app's own pages may load; links to the web open in the browser through commands.
      if (!target.starts_with(engine->hooks_.app_origin + "/")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) g_object_set_data(G_OBJECT(view), "zembra-failed", nullptr);
  }

  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer) {
    g_object_set_data(G_OBJECT(view), "zembra-failed", GINT_TO_POINTER(1));
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    g_object_set_data(G_OBJECT(view), "zembra-failed", GINT_TO_POINTER(1));
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* engine = static_cast<WebKitEngine*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    WebResource resource = engine->hooks_.serve_app ? engine->hooks_.serve_app(path ? path : "/")
                                                    : WebResource{404, "text/plain", "not found", {}};
    // The stream takes the body as it is: a whole screen's picture is not copied once more.
    auto* body = new std::string(std::move(resource.body));
    const auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, resource.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, resource.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", resource.content_type.c_str());
    for (const auto& [name, value] : resource.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  WebEngineHooks hooks_;
  WebKitWebContext* context_ = nullptr;  // made with the first view, released with the last
  int views_ = 0;
  unsigned emptied_ = 0;  // how often the last view has closed
};

}  // namespace
}  // namespace zembra

extern "C" __attribute__((visibility("default"))) zembra::WebEngine* zembra_create_web_engine(
    zembra::WebEngineHooks hooks) {
  return new zembra::WebKitEngine(std::move(hooks));
}

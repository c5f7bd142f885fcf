// A polkit authentication agent for the tests: registered for one process (the asker, whose
// pkexec's requests then come to it), it prints "ready" on standard output once polkit knows it,
// then a line for each request it is given ("<action id>|<message>|<icon name>"), and answers as
// the person at the prompt who closes it without typing anything: dismissed. It runs until it is
// ended.
//
//   polkit_test_agent PID
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kAgentPath = "/org/freedesktop/PolicyKit1/AuthenticationAgent";
constexpr const char* kAgentXML = R"xml(<node>
  <interface name="org.freedesktop.PolicyKit1.AuthenticationAgent">
    <method name="BeginAuthentication">
      <arg type="s" name="action_id" direction="in"/>
      <arg type="s" name="message" direction="in"/>
      <arg type="s" name="icon_name" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="s" name="cookie" direction="in"/>
      <arg type="a(sa{sv})" name="identities" direction="in"/>
    </method>
    <method name="CancelAuthentication">
      <arg type="s" name="cookie" direction="in"/>
    </method>
  </interface>
</node>)xml";

// Field 22 of the process's status record: when it started, in clock ticks after boot.
guint64 startTime(guint32 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "BeginAuthentication") == 0) {
    const gchar *action = nullptr, *message = nullptr, *icon = nullptr;
    g_variant_get_child(params, 0, "&s", &action);
    g_variant_get_child(params, 1, "&s", &message);
    g_variant_get_child(params, 2, "&s", &icon);
    std::printf("%s|%s|%s\n", action, message, icon);
    std::fflush(stdout);
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                               "the person at the prompt closed it");
    return;
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto pid = static_cast<guint32>(std::strtoul(argv[1], nullptr, 10));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "system bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kAgentXML, nullptr);
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, kAgentPath, node->interfaces[0], &vtable, nullptr, nullptr, &err)) {
    std::fprintf(stderr, "agent object: %s\n", err->message);
    return 1;
  }
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&details, "{sv}", "pid", g_variant_new_uint32(pid));
  g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(startTime(pid)));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
      "RegisterAuthenticationAgent", g_variant_new("((sa{sv})ss)", "unix-process", &details, "C.UTF-8", kAgentPath),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    std::fprintf(stderr, "register: %s\n", err->message);
    return 1;
  }
  g_variant_unref(reply);
  std::printf("ready\n");
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

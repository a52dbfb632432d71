#include "platform/secrets.h"

#include <libsecret/secret.h>

#include "build_config.h"

namespace zembra::secrets {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.zembra.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error) {
  std::string message = error ? error->message : "the Secret Service gave no answer";
  if (error) g_error_free(error);
  return message;
}

}  // namespace

Result<std::string> lookup(std::string_view name) {
  GError* error = nullptr;
  std::string key(name);
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
  if (!value) return fail(error ? take_error(error) : "no secret is stored under that name");
  std::string out(value);
  secret_password_free(value);
  return out;
}

Result<void> store(std::string_view name, std::string_view label, std::string_view value) {
  GError* error = nullptr;
  std::string key(name), text(label), secret(value);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, text.c_str(), secret.c_str(), nullptr,
                                           &error, "name", key.c_str(), nullptr);
  if (!ok) return fail(take_error(error));
  return {};
}

}  // namespace zembra::secrets

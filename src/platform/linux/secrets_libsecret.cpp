/*
 * Stores and looks up text secrets in the desktop keyring through libsecret's blocking calls, with
 * each item tagged by a single "name" attribute under one schema. lookup and store copy their
 * arguments into owned strings and run lookup_now or store_now on a detached thread through
 * answer_within, which gives an error if no answer comes within the timeout. Each lookup_now or
 * store_now opens its own Secret Service connection and releases it before returning.
 */
#include "platform/secrets.h"

#include <libsecret/secret.h>

#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace zembra::secrets {

namespace {

const SecretSchema* schema() {
  // Built once, on first use, and kept for the life of the process, so every libsecret call gets
  // the same pointer; the entry with a nullptr name ends the attribute list.
  static const SecretSchema s = {
      "app.zembra.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error) {
  // Frees the error it is handed, so the caller must not touch that error afterwards; a null error
  // gives a generic message.
  std::string message = error ? error->message : "the Secret Service gave no answer";
  if (error) g_error_free(error);
  return message;
}

// Runs `work` on a thread of its own and waits for it at most `timeout`: a Secret Service that hangs, or a session
// bus that never answers, must not hold up the caller (at start-up, the whole app). A late answer is dropped.
template <class T>
Result<T> answer_within(std::chrono::milliseconds timeout, std::function<Result<T>()> work) {
  // The promise is shared with the thread, so a thread that finishes late still has somewhere to
  // put its value after this call has returned; the future is not read then.
  auto answer = std::make_shared<std::promise<Result<T>>>();
  auto future = answer->get_future();
  std::thread([answer, work = std::move(work)] { answer->set_value(work()); }).detach();
  if (future.wait_for(timeout) != std::future_status::ready) return fail("the Secret Service did not answer in time");
  return future.get();
}

Result<SecretService*> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return fail(take_error(error));
  return service;
}

Result<std::string> lookup_now(const std::string& name) {
  SecretService* service = TRY(connect());
  GError* error = nullptr;
  GHashTable* attributes = secret_attributes_build(schema(), "name", name.c_str(), nullptr);
  // Without SECRET_SEARCH_UNLOCK a locked keyring yields its items without their secrets instead of asking the
  // user for its password.
  GList* items = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_LOAD_SECRETS, nullptr,
                                            &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error) return fail(take_error(error));
  // The result starts out as the reason for having nothing: items found but none holding text
  // means the keyring is locked, and no items means nothing is stored under the name. The first
  // item whose secret is text replaces it.
  Result<std::string> found = fail(items ? "the keyring is locked" : "no secret is stored under that name");
  for (GList* item = items; item; item = item->next) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(item->data));
    if (!value) continue;
    if (const gchar* text = secret_value_get_text(value)) found = std::string(text);
    secret_value_unref(value);
    if (found) break;
  }
  g_list_free_full(items, g_object_unref);
  return found;
}

Result<void> store_now(const std::string& name, const std::string& label, const std::string& value) {
  SecretService* service = TRY(connect());
  GError* error = nullptr;
  // Only the default keyring is used, and a locked one is refused before anything is stored rather
  // than being unlocked.
  SecretCollection* keyring =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  Result<void> stored;
  if (!keyring) {
    stored = fail(error ? take_error(error) : "there is no default keyring");
  } else if (secret_collection_get_locked(keyring)) {
    stored = fail("the keyring is locked");
  } else {
    GHashTable* attributes = secret_attributes_build(schema(), "name", name.c_str(), nullptr);
    // A length of -1 makes libsecret take the value up to its terminating NUL.
    SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
    if (!secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                   nullptr, &error)) {
      stored = fail(take_error(error));
    }
    secret_value_unref(secret);
    g_hash_table_unref(attributes);
  }
  if (keyring) g_object_unref(keyring);
  g_object_unref(service);
  return stored;
}

}  // namespace

Result<std::string> lookup(std::string_view name, std::chrono::milliseconds timeout) {
  // The name is copied into an owned string because the thread may still be running after the
  // caller's view is gone.
  return answer_within<std::string>(timeout, [key = std::string(name)] { return lookup_now(key); });
}

Result<void> store(std::string_view name, std::string_view label, std::string_view value,
                   std::chrono::milliseconds timeout) {
  return answer_within<void>(timeout, [key = std::string(name), text = std::string(label), secret = std::string(value)] {
    return store_now(key, text, secret);
  });
}

}  // namespace zembra::secrets

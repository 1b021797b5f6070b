#include "platform/credential_store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <libsecret/secret.h>

#include "log/log.hpp"
#include "util/utf8.hpp"

namespace tallowmarch::platform {

namespace {

constexpr const char* kLogTarget = "tallowmarch_core::secrets";
constexpr const char* kLocked = "the keyring is locked";
constexpr const char* kPromptRefused = "the keyring asks for a password";
constexpr const char* kNoCollection = "the keyring has no default collection";

// The longest one request may take, set-up of the store included. The engine
// reads the store on the GUI thread while it starts, and a Secret Service
// that owns its name but never replies would hold that thread for D-Bus's own
// 25 s per call, several calls over. A keyring that answers at all does so in
// well under a second, even on a loaded machine.
constexpr auto kRequestBound = std::chrono::seconds(5);
constexpr const char* kNoAnswer = "the credential store did not answer within 5 s";

// A GCancellable that is cancelled once the request bound passes, unless the
// request ended first. The timer thread belongs to the object and is joined
// when it goes.
class Deadline {
 public:
  Deadline()
      : cancellable_(g_cancellable_new()), timer_([this](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          wake_.wait_for(lock, stop, kRequestBound, [] { return false; });
          if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    timer_.request_stop();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread timer_;
};

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = "org.tallowmarch.Session";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &s;
}

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& user)
      : table(secret_attributes_build(schema(), "service", kCredentialService, "username",
                                      user.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

// A Secret Service client that refuses every prompt. A prompt (to unlock a
// collection, or to make one) waits for the player without a time limit, and
// under a display it opens a password dialog; the engine runs unattended on
// its worker thread, so it takes a prompt as a failure instead.
char g_prompt_tag;

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                             GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kPromptRefused);
  return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
  g_task_report_new_error(self, callback, user_data, &g_prompt_tag, G_IO_ERROR,
                          G_IO_ERROR_PERMISSION_DENIED, "%s", kPromptRefused);
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_class_init(gpointer klass, gpointer) {
  auto* service_class = static_cast<SecretServiceClass*>(klass);
  service_class->prompt_sync = refuse_prompt_sync;
  service_class->prompt_async = refuse_prompt_async;
  service_class->prompt_finish = refuse_prompt_finish;
}

GType no_prompt_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "TallowmarchNoPromptService", sizeof(SecretServiceClass),
      no_prompt_class_init, sizeof(SecretService), nullptr, GTypeFlags{});
  return type;
}

// The default collection, null when there is none.
std::expected<Ref<SecretCollection>, std::string> default_collection(SecretService* service,
                                                                     GCancellable* cancellable) {
  GError* error = nullptr;
  Ref<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error));
  if (!collection && error) return std::unexpected(take_error(error));
  return collection;
}

// The items of `user` in `collection`, without unlocking anything.
std::expected<void, std::string> search(SecretCollection* collection, const std::string& user,
                                        SecretSearchFlags flags, ItemList& out,
                                        GCancellable* cancellable) {
  const Attributes attributes(user);
  GError* error = nullptr;
  out.list = secret_collection_search_sync(
      collection, schema(), attributes.table,
      static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), cancellable, &error);
  if (error) return std::unexpected(take_error(error));
  return {};
}

// The Secret Service client; every call gives up when `cancellable` is
// cancelled.
class SecretServiceStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}

  std::expected<std::optional<std::string>, std::string> read(const std::string& user,
                                                              GCancellable* cancellable) {
    auto collection = default_collection(service_.get(), cancellable);
    if (!collection) return std::unexpected(collection.error());
    if (!*collection) return std::nullopt;
    if (secret_collection_get_locked(collection->get())) return std::unexpected(kLocked);
    ItemList items;
    if (auto found =
            search(collection->get(), user, SECRET_SEARCH_LOAD_SECRETS, items, cancellable);
        !found) {
      return std::unexpected(found.error());
    }
    if (!items.list) return std::nullopt;
    auto* item = static_cast<SecretItem*>(items.list->data);
    if (secret_item_get_locked(item)) return std::unexpected(kLocked);
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return std::unexpected("the stored secret could not be read");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string token(bytes, length);
    secret_value_unref(value);
    if (!util::valid_utf8(token)) return std::unexpected("the stored secret is not text");
    return token;
  }

  std::expected<void, std::string> write(const std::string& user, const std::string& label,
                                         std::string_view secret, GCancellable* cancellable) {
    auto collection = default_collection(service_.get(), cancellable);
    if (!collection) return std::unexpected(collection.error());
    // Making a collection needs a prompt.
    if (!*collection) return std::unexpected(kNoCollection);
    if (secret_collection_get_locked(collection->get())) return std::unexpected(kLocked);
    const Attributes attributes(user);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    Ref<SecretItem> item(secret_item_create_sync(collection->get(), schema(), attributes.table,
                                                 label.c_str(), value, SECRET_ITEM_CREATE_REPLACE,
                                                 cancellable, &error));
    secret_value_unref(value);
    if (!item) return std::unexpected(take_error(error));
    return {};
  }

  std::expected<void, std::string> erase(const std::string& user, GCancellable* cancellable) {
    auto collection = default_collection(service_.get(), cancellable);
    if (!collection) return std::unexpected(collection.error());
    if (!*collection) return {};
    if (secret_collection_get_locked(collection->get())) return std::unexpected(kLocked);
    ItemList items;
    if (auto found = search(collection->get(), user, SECRET_SEARCH_NONE, items, cancellable);
        !found) {
      return std::unexpected(found.error());
    }
    for (GList* l = items.list; l; l = l->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), cancellable, &error)) {
        return std::unexpected(take_error(error));
      }
    }
    return {};
  }

 private:
  Ref<SecretService> service_;
};

std::once_flag g_init;
// Set once by shared_store and kept for the life of the process: GLib keeps
// the bus connection behind it as long.
SecretServiceStore* g_store = nullptr;
// Set when a request ran out of time: a Secret Service that hangs is taken
// as none, so later requests fail at once instead of waiting out the bound
// again.
std::atomic<bool> g_unanswered = false;

void warn_no_store(const std::string& reason) {
  log::get(kLogTarget)->warn("no credential store: {}", reason);
}

std::expected<SecretServiceStore*, std::string> shared_store(const Deadline& deadline) {
  std::call_once(g_init, [&deadline] {
    GError* error = nullptr;
    // Opening a session proves that something answers for the Secret
    // Service; a bus without one fails here rather than at every request.
    SecretService* service =
        secret_service_open_sync(no_prompt_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                                 deadline.cancellable(), &error);
    if (!service) {
      std::string reason = take_error(error);
      if (deadline.passed()) {
        reason = kNoAnswer;
        g_unanswered = true;
      }
      warn_no_store(reason);
      return;
    }
    g_store = new SecretServiceStore(service);
  });
  if (!g_store || g_unanswered) return std::unexpected(kNoCredentialStore);
  return g_store;
}

// Runs one request against the shared client within the request bound.
template <typename Request>
auto within_bound(Request request) -> decltype(request(nullptr, nullptr)) {
  const Deadline deadline;
  auto store = shared_store(deadline);
  if (!store) return std::unexpected(store.error());
  auto result = request(*store, deadline.cancellable());
  if (!result && deadline.passed()) {
    if (!g_unanswered.exchange(true)) warn_no_store(kNoAnswer);
    return std::unexpected(kNoAnswer);
  }
  return result;
}

// What system_credential_store hands out: every one of them talks to the one
// Secret Service client of the process.
class SystemStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& user) override {
    return within_bound([&](SecretServiceStore* store, GCancellable* cancellable) {
      return store->read(user, cancellable);
    });
  }

  std::expected<void, std::string> write(const std::string& user, const std::string& label,
                                         std::string_view secret) override {
    return within_bound([&](SecretServiceStore* store, GCancellable* cancellable) {
      return store->write(user, label, secret, cancellable);
    });
  }

  std::expected<void, std::string> erase(const std::string& user) override {
    return within_bound([&](SecretServiceStore* store, GCancellable* cancellable) {
      return store->erase(user, cancellable);
    });
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  return std::make_shared<SystemStore>();
}

}  // namespace tallowmarch::platform

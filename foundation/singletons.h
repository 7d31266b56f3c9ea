#pragma once
// Process-wide shared records: the attribute record `SObject`, the named singletons of
// `get_single` and the one web context `CTX()`. Each is made on first request and lives
// until the process ends; the look-up-or-make steps are thread-safe, the fields are not
// guarded here (their users guard them).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/value.h"

namespace mv {

// A record of named fields, listed in the order in which each was first set.
// Parts that need a record type of their own derive from it and override class_name();
// C++ members of such a derived class are not fields (only set() makes a field).
class SObject {
public:
    SObject() = default;
    SObject(const SObject&) = default;
    SObject& operator=(const SObject&) = default;
    SObject(SObject&&) = default;
    SObject& operator=(SObject&&) = default;
    virtual ~SObject() = default;

    // Class name shown by the structural dump.
    virtual std::string class_name() const { return "SObject"; }

    // Sets a field; a new field goes last, an existing one keeps its place.
    void set(std::string_view name, Value value);
    bool has(std::string_view name) const;
    // The field's value; std::out_of_range when the record has no such field.
    // The reference stays valid until a new field is set on this record.
    const Value& get(std::string_view name) const;
    Value& get(std::string_view name);
    // The field's value, or std::nullopt when absent.
    std::optional<Value> find(std::string_view name) const;
    // Field names in first-set order.
    std::vector<std::string> field_names() const;
    // All fields as one insertion-ordered map (name -> value).
    const Value& fields() const { return fields_; }

private:
    Value fields_ = Value::object();
};

// A named singleton record, made only by get_single.
struct OSingle {
    explicit OSingle(std::string single_name) : name(std::move(single_name)) {}
    OSingle(const OSingle&) = delete;
    OSingle& operator=(const OSingle&) = delete;

    std::string name;
    // Owned by the part that asked for the singleton (for "app_cache": the cache sections).
    // Values are type-erased; the owning part knows their types.
    std::map<std::string, std::shared_ptr<void>> data;
    // Set by the cache's cache_init on "app_cache" only; nothing reads it.
    std::shared_ptr<void> owner;
};

// The one web context. `app` (the HTTP application) and `bridge` (the httpdBridge) are
// set by the web server library while it loads, before any request; null until then.
// They are type-erased here because this library sits below the web server.
struct CtxSingle {
    CtxSingle();
    CtxSingle(const CtxSingle&) = delete;
    CtxSingle& operator=(const CtxSingle&) = delete;

    std::string inst;
    std::shared_ptr<void> app;
    std::shared_ptr<void> bridge;
};

// Marker text stored in CtxSingle::inst.
inline constexpr std::string_view CTX_MARKER = "mirvane-web-context";

// The process-wide SObject, made empty on the first call.
SObject& ogs();
// The singleton registered under `single_name` (compared exactly), made on first request.
OSingle& get_single(std::string_view single_name);
// The one web context, made on first request.
CtxSingle& CTX();

// glock: the process-wide lock of the thread kit, held by the demonstration worker. The
// pairing files' writes and copies take a glock per file instead (the owner's, see
// eventdb/pairingfile.h), so that one file's copy or write holds up that file alone. Plain
// (not reentrant); a thread that also takes goutlock takes glock first.
std::mutex& glock();

}  // namespace mv

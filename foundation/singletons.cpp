/*
 * Stores named fields for records and hands out the process-wide instances. A record keeps its
 * fields in one Value and finds them by name. The named singletons and the web context share one
 * mutex, which covers only finding or making the object, so later use of the returned reference
 * needs the caller's own locking.
 */
#include "foundation/singletons.h"

#include <mutex>
#include <stdexcept>

namespace mv {

void SObject::set(std::string_view name, Value value) { fields_[std::string(name)] = std::move(value); }

bool SObject::has(std::string_view name) const { return fields_.contains(std::string(name)); }

const Value& SObject::get(std::string_view name) const {
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) {
        // class_name() is virtual, so the error names the derived record type.
        throw std::out_of_range(class_name() + " has no field " + std::string(name));
    }
    return *it;
}

Value& SObject::get(std::string_view name) {
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) {
        throw std::out_of_range(class_name() + " has no field " + std::string(name));
    }
    return *it;
}

// Answers a copy, so changing the result leaves the record as it was; get gives access in place.
std::optional<Value> SObject::find(std::string_view name) const {
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) return std::nullopt;
    return *it;
}

std::vector<std::string> SObject::field_names() const {
    std::vector<std::string> names;
    names.reserve(fields_.size());
    for (const auto& item : fields_.items()) names.push_back(item.key());
    return names;
}

CtxSingle::CtxSingle() : inst(CTX_MARKER) {}

namespace {

// Kept in functions so they are usable from other libraries' static initialisers.
std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}

// std::less<> lets find take a string_view without building a std::string.
std::map<std::string, std::unique_ptr<OSingle>, std::less<>>& registry() {
    static std::map<std::string, std::unique_ptr<OSingle>, std::less<>> r;
    return r;
}

// The web context variable: null until CTX() first runs.
std::unique_ptr<CtxSingle> var_ctx;

}  // namespace

SObject& ogs() {
    // The field `single` of ogs: made on the first call, in one thread-safe step.
    static SObject single;
    return single;
}

OSingle& get_single(std::string_view single_name) {
    std::lock_guard lock(registry_lock());
    auto& reg = registry();
    auto it = reg.find(single_name);
    if (it == reg.end()) {
        it = reg.emplace(std::string(single_name), std::make_unique<OSingle>(std::string(single_name))).first;
    }
    // The record sits behind its own pointer, so the reference survives later insertions into the
    // map.
    return *it->second;
}

CtxSingle& CTX() {
    std::lock_guard lock(registry_lock());
    if (!var_ctx) var_ctx = std::make_unique<CtxSingle>();
    return *var_ctx;
}

// Separate from registry_lock, so a thread holding glock can still call get_single or CTX.
std::mutex& glock() {
    static std::mutex lock;
    return lock;
}

}  // namespace mv

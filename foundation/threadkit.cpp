#include "foundation/threadkit.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace mv {

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cond_.notify_all();
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool Event::wait(double seconds) {
    std::unique_lock lock(mutex_);
    if (!(seconds > 0)) return flag_;
    // Very long time-outs would overflow the clock arithmetic; they mean "no limit".
    constexpr double kLongest = 1e9;
    if (seconds >= kLongest) {
        cond_.wait(lock, [this] { return flag_; });
        return true;
    }
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    return cond_.wait_for(lock, span, [this] { return flag_; });
}

void Event::wait() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [this] { return flag_; });
}

InfoThread::InfoThread(WorkerFunc f, NamedArgs args)
    : func(std::move(f)), named_args(std::move(args)) {}

InfoThread::~InfoThread() {
    // The last reference may go on the worker's own thread or at process end while the
    // worker still runs: the thread is left to finish on its own.
    if (my_thread.joinable()) my_thread.detach();
}

void InfoThread::join() {
    std::lock_guard lock(join_mutex_);
    if (my_thread.joinable() && my_thread.get_id() != std::this_thread::get_id()) {
        my_thread.join();
    }
}

namespace {

void report_worker_error(std::string_view what) {
    std::string line = "Exception in worker thread: ";
    line += what;
    console_err_line(line);
}

}  // namespace

void InfoThread::start(std::shared_ptr<InfoThread> self) {
    // The thread keeps its record alive while it runs.
    my_thread = std::thread([self] {
        try {
            self->func(*self, self->named_args);
        } catch (const std::exception& error) {
            report_worker_error(error.what());
        } catch (...) {
            report_worker_error("unknown error");
        }
    });
}

ThreadRegistry& my_threads() {
    static ThreadRegistry registry;
    return registry;
}

Event& gevent() {
    static Event event;
    return event;
}

Event& gui_ready() {
    static Event event;
    return event;
}

Event& web_ready() {
    static Event event;
    return event;
}

namespace {

// The process-wide objects are made when the library is loaded, in this order.
[[maybe_unused]] const bool made_at_load = [] {
    my_threads();
    glock();
    goutlock();
    gevent();
    gui_ready();
    web_ready();
    return true;
}();

}  // namespace

std::shared_ptr<InfoThread> create_thread(WorkerFunc func, NamedArgs named_args) {
    auto record = std::make_shared<InfoThread>(std::move(func), std::move(named_args));
    record->start(record);
    my_threads().list1.push_back(record);
    return record;
}

void stop_all_thread() {
    gevent().set();
    auto& records = my_threads().list1;
    for (auto& record : records) record->event.set();
    for (auto& record : records) record->join();
}

std::string whole_text(long long value) { return std::to_string(value); }

std::string whole_text(unsigned long long value) { return std::to_string(value); }

std::string fraction_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-trip digits, laid out fixed for exponents -4..15, else scientific.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   std::chars_format::scientific);
    std::string sci(buffer, end);
    auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    int exponent = std::stoi(sci.substr(e_pos + 1));
    bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string text;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            text = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            text = digits + std::string(static_cast<size_t>(exponent + 1) - digits.size(), '0') +
                   ".0";
        } else {
            text = digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
                   digits.substr(static_cast<size_t>(exponent + 1));
        }
    } else {
        text = digits.substr(0, 1);
        if (digits.size() > 1) {
            text += '.';
            text += digits.substr(1);
        }
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                      std::abs(exponent));
        text += exp_text;
    }
    return negative ? "-" + text : text;
}

std::string value_text(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "None";
        case Value::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Value::value_t::string:
            return value.get<std::string>();
        case Value::value_t::number_integer:
            return whole_text(value.get<long long>());
        case Value::value_t::number_unsigned:
            return whole_text(value.get<unsigned long long>());
        case Value::value_t::number_float:
            return fraction_text(value.get<double>());
        default:
            return value.dump();
    }
}

}  // namespace mv

/*
 * Builds a Tk window and runs it on one thread, which alone works the Tcl interpreter in normal
 * use. Other threads hand it work through LoopQueue: post stores a function and wakes the Tcl
 * loop, whose event handler drains the queue. Menu entries, buttons and the close box reach C++
 * through Tcl commands that share one error-reporting entry point. While the window is up, console
 * output is also queued for its text pane; closing turns output back to the log file. Teardown
 * order matters: the queue must be closed before the interpreter and the thread's Tcl data go.
 */
#include "window/controlwindow.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tcl.h>
#include <tk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <list>
#include <system_error>
#include <thread>

#include "foundation/corelib.h"
#include "foundation/textkit.h"
#include "portal/portalsite.h"
#include "web/webfacade.h"

extern char** environ;

namespace mv {
namespace fs = std::filesystem;

namespace {

// Pause between two looks at the stop events, so a stop request set by another thread is noticed
// about a tenth of a second later when the loop is idle.
constexpr int kWatchMilliseconds = 100;
constexpr std::string_view kTitle = "orvanta mirvane";
constexpr std::string_view kSize = "800x350";
constexpr std::string_view kIconImage = "mv_icon";
constexpr std::string_view kTrayImage = "mv_tray_icon";
constexpr std::string_view kTrayName = "name";
constexpr std::string_view kTrayTitle = "My App";
// The height of a tray's slot, as panels usually give it: the icon is cut down to it.
constexpr int kTrayPixels = 24;

void report_failure(std::string_view what) { console_err_line("Exception in window callback: " + std::string(what)); }

// Tcl wants Tcl_FindExecutable called before the first interpreter is made. The once flag covers a
// process that opens a window more than once, perhaps on different threads.
void init_tcl_once() {
    static std::once_flag once;
    std::call_once(once, [] { Tcl_FindExecutable("/proc/self/exe"); });
}

// ---- window icon: app.ico read into a photo image ----

struct IconPixels {
    // Width and height stay 0 and rgba stays empty when png is set: Tk then takes the size from
    // the PNG data itself.
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;  // width * height * 4, top row first
    std::string png;                  // set instead when the entry is a PNG image
};

// Loads the whole file at construction; read then picks one image from the directory. Header and
// pixel reads go through a bounds check, byte for the file and at8 for the chosen image, so a
// cut-off icon ends in an exception that names the file.
class IconReader {
public:
    explicit IconReader(const fs::path& file) : file_(file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the window icon " + file.string());
        data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    IconPixels read() {
        // The length test comes first, so the three header fields read after it are in range. They
        // must be 0, then 1, then a non-zero number of images.
        if (data_.size() < 6 || u16(0) != 0 || u16(2) != 1 || u16(4) == 0) fail("not an icon file");
        // The largest image, then the deepest.
        size_t best_at = 0, best_size = 0;
        long best_score = -1;
        for (unsigned i = 0; i < u16(4); ++i) {
            // The directory follows a 6-byte header in 16-byte entries, so the entry with index 2
            // starts at 6 + 32 = 38.
            size_t entry = 6 + 16 * size_t{i};
            // One byte cannot hold 256, so the format stores that width or height as 0.
            long w = byte(entry) ? byte(entry) : 256;
            long h = byte(entry + 1) ? byte(entry + 1) : 256;
            // Area counts 64 times, so a depth below 64 only settles ties: 32x32 scores 65568 at
            // 32 bits and 65544 at 8 bits, while a single extra pixel of area adds 64.
            long score = w * h * 64 + u16(entry + 6);
            size_t size = u32(entry + 8), at = u32(entry + 12);
            // Comparing the size with what is left after the offset avoids a sum that might wrap.
            // With 100 bytes of data, offset 90 and size 20 fail because 20 > 10.
            if (at > data_.size() || size > data_.size() - at) fail("image outside the file");
            // The score starts at -1, so the first entry is always taken; the strict comparison
            // then keeps the earlier of two equal entries.
            if (score > best_score) best_score = score, best_at = at, best_size = size;
        }
        std::string image = data_.substr(best_at, best_size);
        // A PNG entry is passed on undecoded, for build to give to Tk. Anything else is read as a
        // bitmap.
        if (image.rfind("\x89PNG", 0) == 0) {
            IconPixels pixels;
            pixels.png = std::move(image);
            return pixels;
        }
        return read_dib(image);
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("unreadable window icon " + file_.string() + ": " + why);
    }
    // Does no bounds check: callers test the position first. The cast keeps bytes above 127 from
    // turning negative.
    static unsigned get8(const std::string& d, size_t at) { return static_cast<unsigned char>(d[at]); }
    unsigned byte(size_t at) const {
        if (at >= data_.size()) fail("truncated");
        return get8(data_, at);
    }
    // Low byte first: the bytes 0x34 0x12 give 0x1234.
    unsigned u16(size_t at) const { return byte(at) | byte(at + 1) << 8; }
    uint32_t u32(size_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }

    // Offsets count from the start of this image, which begins directly with the bitmap header.
    // The order is header, palette, colour rows, then a one-bit mask; the result is RGBA with the
    // top row first.
    IconPixels read_dib(const std::string& d) const {
        // Checks against the image's own length, not the file's, so a bad bitmap cannot run on
        // into the next entry's data.
        auto at8 = [&](size_t at) {
            if (at >= d.size()) fail("truncated bitmap");
            return get8(d, at);
        };
        auto at16 = [&](size_t at) { return at8(at) | at8(at + 1) << 8; };
        auto at32 = [&](size_t at) { return at16(at) | static_cast<uint32_t>(at16(at + 2)) << 16; };
        uint32_t header = at32(0);
        auto width = static_cast<int32_t>(at32(4));
        // A 32x32 icon states a height of 64 here. A top-down bitmap, which has a negative height,
        // is turned away by the size test, as the loops below count rows from the bottom.
        int32_t height = static_cast<int32_t>(at32(8)) / 2;  // colour rows, then the mask rows
        unsigned bits = at16(14);
        if (header < 40 || at32(16) != 0) fail("compressed or unknown bitmap");
        // The limit of 1024 also keeps the size sums below small: the output is at most 1024 *
        // 1024 * 4 bytes.
        if (width <= 0 || height <= 0 || width > 1024 || height > 1024) fail("bad size");
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) fail("unsupported depth");
        // A stored count of 0 means the full table for the depth, for example 1 << 4 = 16 colours
        // at 4 bits. At 24 and 32 bits the pixels hold their own colours and the count is not
        // used.
        size_t colours = bits <= 8 ? (at32(32) ? at32(32) : 1u << bits) : 0;
        size_t palette = header;
        size_t pixels_at = palette + 4 * colours;
        // Rows are padded to a multiple of four bytes: 10 pixels at 24 bits are 240 bits, (240 +
        // 31) / 32 = 8 words, so 32 bytes.
        size_t stride = ((size_t(width) * bits + 31) / 32) * 4;
        size_t mask_at = pixels_at + stride * size_t(height);
        size_t mask_stride = ((size_t(width) + 31) / 32) * 4;
        // Done before the output is allocated, so a short file that claims a large picture fails
        // without taking the memory.
        if (mask_at > d.size()) fail("truncated bitmap");
        // A missing or cut-off mask is no error: the picture then keeps the alpha set in the
        // colour loop, which is 255 throughout for depths below 32.
        bool has_mask = mask_at + mask_stride * size_t(height) <= d.size();

        IconPixels out;
        out.width = width;
        out.height = height;
        out.rgba.resize(size_t(width) * size_t(height) * 4);
        bool any_alpha = false;
        for (int y = 0; y < height; ++y) {
            size_t row = pixels_at + size_t(height - 1 - y) * stride;  // rows are stored bottom-up
            for (int x = 0; x < width; ++x) {
                unsigned char* px = &out.rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
                size_t colour_at = 0;
                if (bits == 32 || bits == 24) {
                    size_t p = row + size_t(x) * (bits / 8);
                    // The file stores blue, green, red; the output wants red first, hence the
                    // offsets 2, 1, 0.
                    px[0] = static_cast<unsigned char>(at8(p + 2));
                    px[1] = static_cast<unsigned char>(at8(p + 1));
                    px[2] = static_cast<unsigned char>(at8(p));
                    px[3] = bits == 32 ? static_cast<unsigned char>(at8(p + 3)) : 255;
                } else {
                    size_t bit = size_t(x) * bits;
                    unsigned packed = at8(row + bit / 8);
                    // The leftmost pixel sits in the high bits. At 4 bits with the byte 0xAB, x =
                    // 0 shifts by 4 and gives 0xA, x = 1 shifts by 0 and gives 0xB.
                    unsigned index = (packed >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                    // The palette may hold fewer colours than the depth can address, and a larger
                    // index would read pixel data as a colour.
                    if (index >= colours) fail("colour index outside the palette");
                    colour_at = palette + 4 * size_t(index);
                    px[0] = static_cast<unsigned char>(at8(colour_at + 2));
                    px[1] = static_cast<unsigned char>(at8(colour_at + 1));
                    px[2] = static_cast<unsigned char>(at8(colour_at));
                    px[3] = 255;
                }
                // A 32-bit image whose alpha bytes are all 0 counts as having no alpha; taken
                // literally it would be wholly invisible, so the mask decides instead.
                any_alpha = any_alpha || (bits == 32 && px[3] != 0);
            }
        }
        // Without an alpha channel of its own, the mask tells the transparent pixels.
        if (has_mask && !(bits == 32 && any_alpha)) {
            for (int y = 0; y < height; ++y) {
                size_t row = mask_at + size_t(height - 1 - y) * mask_stride;
                for (int x = 0; x < width; ++x) {
                    // A set mask bit means transparent, and the high bit is the leftmost pixel: x
                    // = 9 reads byte 1 of the row and shifts by 6.
                    bool clear = (at8(row + size_t(x) / 8) >> (7 - x % 8)) & 1;
                    out.rgba[(size_t(y) * size_t(width) + size_t(x)) * 4 + 3] = clear ? 0 : 255;
                }
            }
        }
        return out;
    }

    fs::path file_;
    std::string data_;
};

// Asks the dynamic loader which file holds this very function, so the answer is the shared library
// when the code is built into one, not the program that loaded it.
fs::path module_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_file), &info) == 0 || info.dli_fname == nullptr)
        return fs::path("/proc/self/exe");
    return fs::path(info.dli_fname);
}

// Owns one reference to a Tcl object. A new object starts with none, and a command could free it
// while still in use unless the caller holds one. Copying is barred because both copies would give
// back the same reference.
struct TclObj {
    explicit TclObj(Tcl_Obj* o) : obj(o) { Tcl_IncrRefCount(obj); }
    ~TclObj() { Tcl_DecrRefCount(obj); }
    TclObj(const TclObj&) = delete;
    TclObj& operator=(const TclObj&) = delete;
    Tcl_Obj* obj;
};

// The length is passed along, so the text needs no terminating zero. The object comes back without
// a reference: the caller must wrap it or hand it to an owner.
Tcl_Obj* text_obj(std::string_view text) { return Tcl_NewStringObj(text.data(), static_cast<int>(text.size())); }

// Runs one command made of `words`; throws with the interpreter's message on error.
std::string eval_words(Tcl_Interp* interp, const std::vector<std::string>& words) {
    // Each word becomes one argument and is not parsed as script, so spaces, brackets or dollar
    // signs in a title or console line stay plain text. The wrappers hold the arguments until the
    // command is over.
    std::vector<std::unique_ptr<TclObj>> objs;
    std::vector<Tcl_Obj*> argv;
    for (const auto& word : words) {
        objs.push_back(std::make_unique<TclObj>(text_obj(word)));
        argv.push_back(objs.back()->obj);
    }
    int rc = Tcl_EvalObjv(interp, static_cast<int>(argv.size()), argv.data(), TCL_EVAL_GLOBAL);
    // Copied at once, because the interpreter's result is overwritten by the next command.
    std::string result = Tcl_GetStringResult(interp);
    if (rc != TCL_OK) throw std::runtime_error(result);
    return result;
}

// Unlike eval_words, this parses its text as Tcl with all substitutions, so outside data should
// not be pasted into the script without quoting.
std::string eval_script(Tcl_Interp* interp, const std::string& script) {
    int rc = Tcl_EvalEx(interp, script.c_str(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL);
    std::string result = Tcl_GetStringResult(interp);
    if (rc != TCL_OK) throw std::runtime_error(result);
    return result;
}

using CommandFn = std::function<void(const std::vector<std::string>&)>;

// Every window command runs through here: a failure is reported on standard error and
// the window goes on.
int command_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    std::vector<std::string> args;
    // Starts at 1 because objv[0] is the command's own name.
    for (int i = 1; i < objc; ++i) args.emplace_back(Tcl_GetString(objv[i]));
    try {
        (*static_cast<CommandFn*>(data))(args);
    } catch (const std::exception& e) {
        report_failure(e.what());
    }
    // Commands run inside the function may have left a result or an error text behind; clearing it
    // gives the calling script an empty answer, and TCL_OK keeps a reported failure from being
    // raised a second time.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// One event per wake-up; each runs whatever is queued by then. Nested loops (a modal dialog
// opened by one piece of work) service the later events, so the queue keeps moving.
struct DrainEvent {
    // Must stay the first member: Tcl passes back a pointer to the header, which drain_event_proc
    // casts to the whole struct.
    Tcl_Event header;
    LoopQueue* queue;
};

int drain_event_proc(Tcl_Event* event, int flags) {
    // Returning 0 leaves the event queued for a later pass that does serve file events.
    if (!(flags & TCL_FILE_EVENTS)) return 0;
    reinterpret_cast<DrainEvent*>(event)->queue->drain();
    // Returning 1 tells Tcl the event is done; Tcl then unlinks and frees it.
    return 1;
}

// Picks out this code's own events for Tcl_DeleteEvents, so that the destructor leaves other
// events in the thread's queue alone.
int is_drain_event(Tcl_Event* event, ClientData) { return event->proc == drain_event_proc; }

std::string local_time_hms() { return local_time_text("%H:%M:%S"); }

// Whether a system tray manager owns the freedesktop tray selection of the window's screen.
// Without one, tktray would keep its icon out of sight until a tray appears.
bool system_tray_present(Tcl_Interp* interp) {
    Tk_Window main = Tk_MainWindow(interp);
    if (main == nullptr) return false;
    // The selection name ends in the screen number, so screen 0 asks for _NET_SYSTEM_TRAY_S0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(Tk_ScreenNumber(main));
    return XGetSelectionOwner(Tk_Display(main), Tk_InternAtom(main, selection.c_str())) != None;
}

}  // namespace

// ---- module helpers ----

fs::path path_to_dat() {
    // Symbolic links are resolved first, so the folder is found from the real place of the module;
    // if that fails, the plain absolute path serves.
    std::error_code ec;
    fs::path file = fs::weakly_canonical(fs::absolute(module_file()), ec);
    if (ec) file = fs::absolute(module_file());
    // Goes up from the file to its folder, then one more: a module at /opt/x/bin/m.so gives
    // /opt/x/rcx.
    return file.parent_path().parent_path() / "rcx";
}

std::string portal_address(int port) {
    std::string address = "http://127.0.0.1";
    // Port 80 is the default for http and is left out; 8080 adds ":8080".
    if (port != 80) address += ":" + std::to_string(port);
    return address;
}

void open_in_browser(const std::string& url) {
    // Through a shell that starts xdg-open in the background and ends at once: the browser
    // is not our child, and no thread waits for it. The address is the shell's argument,
    // never its text.
    std::vector<std::string> argv{"/bin/sh", "-c", "xdg-open \"$1\" >/dev/null 2>&1 &", "sh", url};
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn call
    // returns. The null pointer marks the end of the list.
    std::vector<char*> ptrs;
    for (auto& arg : argv) ptrs.push_back(arg.data());
    ptrs.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, ptrs.data(), environ);
    // posix_spawn returns its error number instead of setting errno, so rc itself goes into the
    // exception.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "xdg-open");
    int status = 0;
    // Collects the short-lived shell so that it does not remain as a zombie, and tries again when
    // a signal interrupts the wait. The exit status is not looked at.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// ---- LoopQueue ----

void LoopQueue::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Work is stored even while no loop is attached; what arrives before open waits there and is
    // run once open sends its wake-up.
    queue_.push_back(std::move(work));
    wake_locked();
}

// Must be called on the thread that will run the event loop, as the current thread becomes the
// owner. One wake-up is enough for any backlog, since drain runs until the queue is empty.
void LoopQueue::open() {
    std::lock_guard lock(mutex_);
    owner_ = static_cast<void*>(Tcl_GetCurrentThread());
    if (!queue_.empty()) wake_locked();
}

// Takes the same mutex as post, so once this returns no other thread can still be sending an event
// to a thread that is about to finalize Tcl. Work still queued is kept, not run.
void LoopQueue::close() {
    std::lock_guard lock(mutex_);
    owner_ = nullptr;
}

// The caller must hold mutex_, which guards owner_ as well as the queue.
void LoopQueue::wake_locked() {
    if (owner_ == nullptr) return;
    // Tcl frees the event itself after it is handled, so it must come from ckalloc and not from
    // new.
    auto* event = reinterpret_cast<DrainEvent*>(ckalloc(sizeof(DrainEvent)));
    event->header.proc = drain_event_proc;
    event->header.nextPtr = nullptr;
    event->queue = this;
    auto owner = static_cast<Tcl_ThreadId>(owner_);
    Tcl_ThreadQueueEvent(owner, &event->header, TCL_QUEUE_TAIL);
    // Queueing alone does not rouse a thread that sleeps in Tcl_DoOneEvent; the alert does.
    Tcl_ThreadAlert(owner);
}

// The lock is held only while one item is taken out, never while it runs, so work may call post or
// open a nested loop that drains too. The item is removed first, and a nested drain cannot run it
// twice.
void LoopQueue::drain() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Caught per item, so a failing piece of work does not hold back those behind it.
        try {
            work();
        } catch (const std::exception& e) {
            report_failure(e.what());
        }
    }
}

// ---- RedirectText ----

RedirectText::RedirectText(std::shared_ptr<LoopQueue> queue, Tcl_Interp* interp, std::string widget)
    : text_widget(std::move(widget)), queue_(std::move(queue)), interp_(interp) {}

// Callable from any thread: it only queues. Both the text and this object are copied, because the
// caller's view may be gone by the time the loop runs the work.
void RedirectText::write(std::string_view text) const {
    queue_->post([self = *this, piece = std::string(text)] { self._append_text(piece); });
}

// The returned function carries its own copy and with it a share of the queue, so it can outlive
// this object. Text written after the queue is closed is stored but not shown.
ConsoleWriter RedirectText::writer() const {
    return [self = *this](std::string_view text) { self.write(text); };
}

// Runs on the window thread only, called from the queue. The second command scrolls the pane so
// that the newest line is in view.
void RedirectText::_append_text(const std::string& text) const {
    eval_words(interp_, {text_widget, "insert", "end", text});
    eval_words(interp_, {text_widget, "see", "end"});
}

// ---- MyApp ----

struct MyApp::Tk {
    struct InterpDeleter {
        void operator()(Tcl_Interp* interp) const { Tcl_DeleteInterp(interp); }
    };
    std::unique_ptr<Tcl_Interp, InterpDeleter> interp;
    // The thread that constructs MyApp. The destructor and eval_on_loop compare against it to tell
    // whether they may touch the interpreter directly.
    std::thread::id owner = std::this_thread::get_id();
    std::list<CommandFn> commands;  // stable addresses: they are the commands' client data
    // Not owned and not locked: watch adds to it through the queue, so it is read and changed on
    // the window thread alone.
    std::vector<Event*> watched;
    // Null whenever no tick is pending, which tells the destructor whether there is a handler to
    // delete.
    Tcl_TimerToken timer = nullptr;
};

namespace {

void add_command(Tcl_Interp* interp, std::list<CommandFn>& commands, const char* name, CommandFn fn) {
    // Stored first, so that the address given to Tcl is the one in the list; a list does not move
    // its elements when more are added.
    commands.push_back(std::move(fn));
    Tcl_CreateObjCommand(interp, name, command_proc, &commands.back(), nullptr);
}

}  // namespace

MyApp::MyApp(const fs::path& icon_folder) : tk_(std::make_unique<Tk>()), queue_(std::make_shared<LoopQueue>()) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') throw DisplayUnavailable("DISPLAY is not set");
    try {
        build(icon_folder);
    } catch (...) {
        // A constructor that throws gets no destructor call, so what build had set up by then must
        // be released here.
        release_thread();
        throw;
    }
}

// Once a window thread is done with Tcl its notifier goes too: a later thread that gets the
// same thread id must not find it.
void MyApp::release_thread() {
    // Closing comes first to stop other threads from sending events, then the interpreter goes,
    // and the thread's Tcl data last, since deleting the interpreter still needs it.
    queue_->close();
    tk_.reset();
    Tcl_FinalizeThread();
}

void MyApp::build(const fs::path& icon_folder) {
    // 1. the Tk main window
    init_tcl_once();
    tk_->interp.reset(Tcl_CreateInterp());
    Tcl_Interp* interp = tk_->interp.get();
    // Any failure here counts as having no display, and run then carries on without a window.
    // Later failures in build, such as a bad icon, are thrown as other errors.
    if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) throw DisplayUnavailable(Tcl_GetStringResult(interp));
    // Tk registers the interpreter on the display for "send": any client of the display could
    // then run Tcl in the server. The window sends nothing; without the command Tk takes the
    // interpreter off the display's registry and answers no request.
    eval_script(interp, "rename send {}");
    // The namespace has to exist before the commands below are added: Tcl does not create a
    // command in a namespace it cannot find.
    eval_script(interp, "namespace eval ::mv {}");

    auto& cmds = tk_->commands;
    add_command(interp, cmds, "::mv::open_file", [this](auto&) { open_file_handler(); });
    add_command(interp, cmds, "::mv::open_recent", [this](const std::vector<std::string>& a) {
        if (a.size() != 1) throw std::invalid_argument("::mv::open_recent takes one path");
        open_recent_handler(a[0]);
    });
    add_command(interp, cmds, "::mv::quit", [this](auto&) { quit_window(); });
    add_command(interp, cmds, "::mv::on_closing", [this](auto&) { on_closing(); });
    add_command(interp, cmds, "::mv::publish", [](auto&) { controlwindow::Publish_handler(); });
    add_command(interp, cmds, "::mv::backup", [](auto&) { controlwindow::backup_handler(); });
    add_command(interp, cmds, "::mv::web", [this](auto&) { web_handler(); });
    add_command(interp, cmds, "::mv::about", [this](auto&) { about_dialog(); });
    add_command(interp, cmds, "::mv::pause", [this](auto&) { pause_handler(); });
    add_command(interp, cmds, "::mv::tray_show", [this](auto&) { show_tray_window(); });
    add_command(interp, cmds, "::mv::bgerror",
                [](const std::vector<std::string>& a) { report_failure(a.empty() ? std::string("?") : a[0]); });
    // Script errors go to standard error too, never to an error dialog.
    eval_script(interp, "interp bgerror {} ::mv::bgerror");

    // 2.-4. title, size, icon
    call({"wm", "title", ".", std::string(kTitle)});
    call({"wm", "geometry", ".", std::string(kSize)});
    IconPixels icon = IconReader(icon_folder / "app.ico").read();
    if (!icon.png.empty()) {
        std::vector<std::unique_ptr<TclObj>> objs;
        for (const char* word : {"image", "create", "photo", "mv_icon", "-format", "png", "-data"})
            objs.push_back(std::make_unique<TclObj>(Tcl_NewStringObj(word, -1)));
        // PNG data holds zero bytes and bytes above 127, so it goes in as a byte array; as a
        // string object it would be taken for UTF-8 text.
        objs.push_back(std::make_unique<TclObj>(Tcl_NewByteArrayObj(
            reinterpret_cast<const unsigned char*>(icon.png.data()), static_cast<int>(icon.png.size()))));
        std::vector<Tcl_Obj*> argv;
        for (auto& o : objs) argv.push_back(o->obj);
        if (Tcl_EvalObjv(interp, static_cast<int>(argv.size()), argv.data(), TCL_EVAL_GLOBAL) != TCL_OK)
            throw std::runtime_error("unreadable window icon: " + std::string(Tcl_GetStringResult(interp)));
    } else {
        call({"image", "create", "photo", std::string(kIconImage), "-width", std::to_string(icon.width), "-height",
              std::to_string(icon.height)});
        Tk_PhotoHandle photo = Tk_FindPhoto(interp, kIconImage.data());
        // Describes the RGBA buffer to Tk: rows width * 4 bytes apart (128 for 32 pixels), 4 bytes
        // a pixel, channels at offsets 0 to 3. Tk copies the pixels, so the buffer may go
        // afterwards.
        Tk_PhotoImageBlock block{icon.rgba.data(), icon.width, icon.height, icon.width * 4, 4, {0, 1, 2, 3}};
        if (photo == nullptr ||
            Tk_PhotoPutBlock(interp, photo, &block, 0, 0, icon.width, icon.height, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
            throw std::runtime_error("cannot make the window icon");
    }
    // With -default the icon also applies to windows made later, such as the dialogs.
    call({"wm", "iconphoto", ".", "-default", std::string(kIconImage)});

    // 5. the Pause box's variable
    call({"set", std::string(pause_var), my_threads().global_pause.load() ? "1" : "0"});
    // 6.-8.
    init_mru_data();
    init_barmenu();
    init_statusbar();
    // 9. the start report above the console pane, which fills the rest; the status bar,
    // packed first, keeps its place
    call({"label", std::string(report_path), "-text", "", "-justify", "left", "-anchor", "w", "-font", "TkFixedFont"});
    call({"pack", std::string(report_path), "-fill", "x"});
    call({"frame", ".console"});
    call({"text", std::string(scroll_box_path), "-yscrollcommand", ".console.sb set"});
    call({"scrollbar", ".console.sb", "-orient", "vertical", "-command", std::string(scroll_box_path) + " yview"});
    // Packed before the text widget, so the scrollbar keeps its width when the window gets too
    // narrow for both.
    call({"pack", ".console.sb", "-side", "right", "-fill", "y"});
    call({"pack", std::string(scroll_box_path), "-side", "left", "-fill", "both", "-expand", "1"});
    call({"pack", ".console", "-fill", "both", "-expand", "1"});

    // 12. the close box (bound before the console is taken over, the last step that can fail)
    call({"wm", "protocol", ".", "WM_DELETE_WINDOW", "::mv::on_closing"});

    // Queued work and the stop watch are served from now on.
    queue_->open();
    struct Watch {
        static void tick(ClientData data) {
            auto* self = static_cast<MyApp*>(data);
            // A Tcl timer fires once, so the token is spent by now; it is cleared before anything
            // else so that nobody deletes a handler that is gone.
            self->tk_->timer = nullptr;
            bool stop = gevent().is_set();
            for (Event* event : self->tk_->watched) stop = stop || event->is_set();
            if (stop) {
                self->on_closing();
            } else if (!self->ended_) {
                // Sets up the next tick. Once the window has ended no new one is made, and the
                // watch dies out by itself.
                self->tk_->timer = Tcl_CreateTimerHandler(kWatchMilliseconds, tick, data);
            }
        }
    };
    tk_->timer = Tcl_CreateTimerHandler(kWatchMilliseconds, Watch::tick, this);

    // 10. standard output becomes the pane, and stays the log file's too: the pane lets its
    // lines scroll away, the log keeps them, in the same order
    RedirectText sink(queue_, interp, std::string(scroll_box_path));
    tee_console_out(sink.writer());
    // Set only after the console has been taken over, so the destructor gives back nothing it did
    // not take.
    console_owned_ = true;
    // 11. its first line
    out("start:", local_time_hms(), static_cast<long long>(::getpid()));
}

MyApp::~MyApp() {
    if (!tk_) return;
    if (std::this_thread::get_id() != tk_->owner) {
        // The interpreter belongs to the window thread, which has ended: the window stays
        // until the process ends, and so does its interpreter.
        queue_->close();
        (void)tk_->interp.release();
        return;
    }
    // Still true only if the window goes without end_window having run; the console must then stop
    // writing to a pane that is about to vanish.
    if (console_owned_) set_console_out({});
    // The pending tick holds a bare pointer to this object and must not fire after it is gone.
    if (tk_->timer) Tcl_DeleteTimerHandler(tk_->timer);
    queue_->close();
    // Queued events hold a bare pointer to the queue. They are removed after close, when no new
    // ones can arrive, and before the queue may be freed.
    Tcl_DeleteEvents(is_drain_event, nullptr);
    release_thread();
}

void MyApp::mainloop() {
    while (!ended_ && Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    // Needed when the loop stopped because the main window was destroyed, as quit_tray_window
    // does; if the window had already ended, this does nothing.
    end_window();
    queue_->close();
}

// Null is ignored. The event is not copied, so it must live as long as the window keeps ticking.
void MyApp::watch(Event* event) {
    if (event) post([this, event] { tk_->watched.push_back(event); });
}

void MyApp::post(std::function<void()> work) { queue_->post(std::move(work)); }

void MyApp::update_label_event(const std::string& event_name) {
    post([this, name = std::move(event_name)] { call({std::string(status_labelm_path), "configure", "-text", name}); });
}

void MyApp::show_start_report(const std::vector<std::string>& lines) {
    std::string text;
    // The newline goes in front of each line but the first: "a" and "b" give "a\nb". Empty lines
    // at the start leave no trace, as the text is then still empty.
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    post([this, text = std::move(text)] { call({std::string(report_path), "configure", "-text", text}); });
}

void MyApp::show_login_code(const std::string& text) {
    // An empty text puts the label back to its resting word.
    post([this, text] { call({std::string(status_label_path), "configure", "-text", text.empty() ? "orvanta" : text}); });
}

std::string MyApp::eval_on_loop(std::string script, double timeout) {
    // On the window's own thread the script runs directly; queueing it and waiting would block the
    // very loop that has to run it.
    if (std::this_thread::get_id() == tk_->owner) return eval_script(tk_->interp.get(), script);
    // Shared, because the queued work may outlive a caller that has given up waiting, and because
    // std::function needs a copyable callable, which a bare promise would prevent.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto result = answer->get_future();
    post([this, answer, script = std::move(script)] {
        try {
            answer->set_value(eval_script(tk_->interp.get(), script));
        } catch (...) {
            // Carries a script error to the waiting thread, where result.get throws it again.
            answer->set_exception(std::current_exception());
        }
    });
    // Giving up does not withdraw the script: it stays queued and may still run later, its answer
    // going unread.
    if (result.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready)
        throw std::runtime_error("the window's loop did not run the script in time");
    return result.get();
}

std::string MyApp::call(const std::vector<std::string>& words) { return eval_words(tk_->interp.get(), words); }

// Lets Tcl do the quoting, so the words can be put into a script as they are: "a b" and "c" become
// "{a b} c".
std::string MyApp::list_text(const std::vector<std::string>& words) {
    TclObj list(Tcl_NewListObj(0, nullptr));
    // The list takes its own reference to each element, so these need no wrapper.
    for (const auto& word : words) Tcl_ListObjAppendElement(nullptr, list.obj, text_obj(word));
    return Tcl_GetString(list.obj);
}

void MyApp::init_barmenu() {
    const std::string bar(menubar_path), fichier(fichier_path), recent(recent_path), help(help_path);
    call({"menu", bar, "-tearoff", "0"});
    call({"menu", fichier, "-tearoff", "0"});
    call({fichier, "add", "command", "-label", "Ouvrir...", "-command", "::mv::open_file"});
    call({"menu", recent, "-tearoff", "0"});
    call({fichier, "add", "cascade", "-label", "Récents", "-menu", recent});
    call({fichier, "add", "separator"});
    call({fichier, "add", "command", "-label", "Quitter", "-command", "::mv::quit"});
    call({bar, "add", "cascade", "-label", "Fichier", "-menu", fichier});
    call({bar, "add", "command", "-label", "Publish", "-command", "::mv::publish"});
    call({bar, "add", "command", "-label", "Backup", "-command", "::mv::backup"});
    call({"menu", help, "-tearoff", "0"});
    call({help, "add", "command", "-label", "Web", "-command", "::mv::web"});
    call({help, "add", "separator"});
    call({help, "add", "command", "-label", "About", "-command", "::mv::about"});
    call({bar, "add", "cascade", "-label", "?", "-menu", help});
    call({".", "configure", "-menu", bar});
    insert_recent_menu();
}

void MyApp::init_statusbar() {
    call({"ttk::style", "configure", "Sts.TFrame", "-background", "#EEEEEE"});
    call({"ttk::style", "configure", "Sts.TLabel", "-background", "#FFFFFF", "-relief", "groove"});
    const std::string bar(statusbar_path);
    call({"ttk::frame", bar, "-style", "Sts.TFrame"});
    call({"pack", bar, "-side", "bottom", "-fill", "x", "-padx", "3", "-pady", "3"});
    // Shares of the spare width by column: of 120 extra pixels the second label's cell gets 100,
    // the first and third 10 each, the last none.
    const char* weights[] = {"1", "10", "1", "0"};
    for (int column = 0; column < 4; ++column)
        call({"grid", "columnconfigure", bar, std::to_string(column), "-weight", weights[column]});
    call({"ttk::label", std::string(status_label_path), "-text", "orvanta", "-style", "Sts.TLabel"});
    call({"ttk::label", std::string(status_labelm_path), "-text", "", "-style", "Sts.TLabel"});
    call({"ttk::checkbutton", std::string(checkbox_path), "-text", "Pause", "-variable", std::string(pause_var),
          "-command", "::mv::pause"});
    call({"ttk::label", std::string(status_label2_path), "-text", "ver " + std::string(VERSION), "-style",
          "Sts.TLabel"});
    // Order matters: a widget's place here is its grid column and so selects its weight from the
    // list above.
    const std::string_view cells[] = {status_label_path, status_labelm_path, checkbox_path, status_label2_path};
    for (int column = 0; column < 4; ++column)
        call({"grid", std::string(cells[column]), "-row", "0", "-column", std::to_string(column), "-sticky", "w",
              "-padx", "3", "-pady", "3"});
}

void MyApp::web_handler() {
    int port = get_app()->ctx.port;
    // Clicked too early, this throws; command_proc reports the message and the window stays up.
    if (port <= 0) throw std::runtime_error("the portal's port is not known yet");
    open_in_browser(portal_address(port));
}

void MyApp::about_dialog() {
    const std::string indent(12, ' ');
    // tk_messageBox runs a nested event loop until it is dismissed; queued work, such as console
    // lines, is still served meanwhile.
    call({"tk_messageBox", "-type", "ok", "-icon", "info", "-title", "About orvanta", "-message",
          "\n" + indent + "orvanta mirvane\n" + indent + "version " + std::string(VERSION)});
}

// The checkbutton changes its variable before it calls this command, so the value read is the new
// state, not the old one.
void MyApp::pause_handler() {
    Tcl_Obj* value = Tcl_GetVar2Ex(tk_->interp.get(), pause_var.data(), nullptr, TCL_GLOBAL_ONLY);
    int on = 0;
    if (value == nullptr || Tcl_GetBooleanFromObj(tk_->interp.get(), value, &on) != TCL_OK)
        throw std::runtime_error("the Pause box has no value");
    my_threads().global_pause = on != 0;
    out(on ? "Pause enabled" : "Pause disabled");
}

void MyApp::minimize_to_tray() {
    const std::string icon(tray_icon_path), menu(tray_menu_path), image(kTrayImage);
    // An icon that is still there is reused. After show_tray_window has destroyed it, the next
    // call builds it anew.
    if (call({"winfo", "exists", icon}) == "0") {
        Tcl_Interp* interp = tk_->interp.get();
        if (Tcl_PkgRequire(interp, "tktray", nullptr, 0) == nullptr)
            throw std::runtime_error("no tray icon: " + std::string(Tcl_GetStringResult(interp)));
        // Tested before any widget is made, and the window is withdrawn only at the very end, so a
        // failure leaves it on the screen instead of hiding it with no way back.
        if (!system_tray_present(interp)) throw std::runtime_error("no tray icon: no system tray runs on this display");

        if (call({"winfo", "exists", menu}) == "0") {
            call({"menu", menu, "-tearoff", "0"});
            call({menu, "add", "command", "-label", "Show", "-command", "::mv::tray_show"});
            call({menu, "add", "command", "-label", "Publish", "-command", "::mv::publish"});
        }
        // The window icon (app.ico), cut down to the tray's slot.
        const std::string window_image(kIconImage);
        const int size = std::max(std::stoi(call({"image", "width", window_image})),
                                  std::stoi(call({"image", "height", window_image})));
        // Rounds up so that the result fits the slot: 256 gives (256 + 23) / 24 = 11, and every
        // 11th pixel makes 24. A 16-pixel icon gives step 1 and keeps its size.
        const std::string step = std::to_string(std::max(1, (size + kTrayPixels - 1) / kTrayPixels));
        call({"image", "create", "photo", image});
        call({image, "copy", window_image, "-subsample", step, step});

        call({"tktray::icon", icon, "-image", image, "-class", std::string(kTrayName)});
        // The window the tray embeds is the icon's child; its title is the icon's title.
        for (const std::string& inner : split(call({"winfo", "children", icon}), ' '))
            if (!inner.empty()) call({"wm", "title", inner, std::string(kTrayTitle)});
        // Posted on the release: a menu posted on the press may take that release as a
        // click off the menu and go again.
        for (const char* button : {"<ButtonRelease-1>", "<ButtonRelease-3>"})
            call({"bind", icon, button, "tk_popup " + menu + " %X %Y"});
    }
    call({"wm", "withdraw", "."});
}

void MyApp::show_tray_window(std::string_view icon) {
    // From here on output goes to the log file and no longer to the pane, even though the window
    // comes back.
    console_to_logfile();
    call({"destroy", std::string(icon)});
    // Posted rather than called, so the window is raised from the queue and not from inside the
    // tray menu's command.
    post([this] { call({"wm", "deiconify", "."}); });
}

void MyApp::quit_tray_window(std::string_view icon) {
    console_to_logfile();
    call({"destroy", std::string(icon)});
    // Destroying the main window brings the count that mainloop tests to zero, and so ends the
    // loop.
    call({"destroy", "."});
}

void MyApp::on_closing() { end_window(); }

void MyApp::quit_window() { end_window(); }

// Should the log file be out of reach, the process's own standard output takes the lines.
void MyApp::console_to_logfile() {
    try {
        set_console_out(RedirectLogfile(1).writer());
    } catch (const std::exception& e) {
        set_console_out({});
        report_failure(e.what());
    }
    // The console no longer points at the pane, so the destructor must leave it alone.
    console_owned_ = false;
}

void MyApp::end_window() {
    // Several paths lead here, among them the close box, Quit, the stop watch and the end of
    // mainloop; only the first call acts.
    if (ended_) return;
    console_to_logfile();
    // Only marks the end. The caller may be inside a Tcl callback, so the interpreter is left for
    // the destructor to delete once the loop has returned.
    ended_ = true;
}

// ---- CustomDialog ----

namespace {

// The window may be gone with the main window already.
void destroy_quietly(Tcl_Interp* interp, const std::string& path) {
    try {
        eval_words(interp, {"destroy", path});
    } catch (const std::exception&) {
    }
}

std::string next_dialog_path() {
    // The counter gives each dialog its own path, and with it its own OK command; the first is
    // .customdialog1.
    static std::atomic<unsigned> count{0};
    return ".customdialog" + std::to_string(++count);
}

}  // namespace

CustomDialog::CustomDialog(MyApp& parent, const std::string& title, const std::string& message)
    : path(next_dialog_path()), parent_(parent), ok_command_("::mv::ok" + path) {
    // Tcl keeps the address of on_ok_ as the command's data, so the dialog object must stay in
    // place while the command exists.
    on_ok_ = [this](const std::vector<std::string>&) { on_ok(); };
    Tcl_CreateObjCommand(parent_.tk_->interp.get(), ok_command_.c_str(), command_proc, &on_ok_, nullptr);
    try {
        parent_.call({"toplevel", path});
        parent_.call({"wm", "transient", path, "."});
        parent_.call({"wm", "title", path, title});
        parent_.call({"wm", "geometry", path, "300x150"});
        parent_.call({"label", path + ".message", "-text", message});
        parent_.call({"pack", path + ".message", "-side", "top", "-pady", "10"});
        parent_.call({"button", path + ".ok", "-text", "OK", "-command", ok_command_});
        parent_.call({"pack", path + ".ok", "-side", "top", "-pady", "5"});
        parent_.call({"grab", "set", path});
    } catch (...) {
        // The destructor does not run when the constructor throws, so the command and any
        // half-built window are removed here.
        Tcl_DeleteCommand(parent_.tk_->interp.get(), ok_command_.c_str());
        destroy_quietly(parent_.tk_->interp.get(), path);
        throw;
    }
}

CustomDialog::~CustomDialog() {
    // The command goes first, as it points into this object, which is about to end.
    Tcl_DeleteCommand(parent_.tk_->interp.get(), ok_command_.c_str());
    destroy_quietly(parent_.tk_->interp.get(), path);
}

// Closes only the window. The object lives on, and is_open answers false from then on.
void CustomDialog::on_ok() { parent_.call({"destroy", path}); }

bool CustomDialog::is_open() { return parent_.call({"winfo", "exists", path}) == "1"; }

// ---- module functions ----

namespace controlwindow {

std::shared_ptr<MyApp> wapp() {
    // Stored as the label interface the web thread reads; MyApp is its only implementation.
    auto label = std::static_pointer_cast<http::WindowLabelApi>(my_threads().wapp.load());
    // Undoes the conversion made in run step by step, by way of the same base class, so the
    // pointer is adjusted correctly. A null pointer stays null, which callers get before the
    // window is stored.
    return std::static_pointer_cast<MyApp>(label);
}

// Only raises a flag and returns, so the window does not block; no publishing happens on this
// thread.
void Publish_handler() { my_threads().force_pusblish = true; }

void backup_handler() { my_threads().force_backup = true; }

void run(Event* stop_event) {
    std::shared_ptr<MyApp> app;
    try {
        app = std::make_shared<MyApp>();
    } catch (const DisplayUnavailable& e) {
        out("no display, the server runs without its window:", e.what());
        // Set in this case too, so that a thread waiting for the window goes on when there is
        // none.
        gui_ready().set();
        // Keeps this thread in place of the window loop until a stop is asked for. The wait is cut
        // into short steps because it wakes for gevent alone, and stop_event has to be looked at
        // in between.
        while (!gevent().wait(0.2)) {
            if (stop_event && stop_event->is_set()) break;
        }
        return;
    }
    app->watch(stop_event);
    // Stored before gui_ready is set, so a thread that waits for that signal finds the window.
    // This reference can outlast run, which is why the destructor checks the thread it is on.
    my_threads().wapp.store(std::shared_ptr<http::WindowLabelApi>(app));
    gui_ready().set();
    app->mainloop();
}

}  // namespace controlwindow
}  // namespace mv

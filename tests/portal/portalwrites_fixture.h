#pragma once
// An event with two tournaments in SQLite pairing files (read through the SQLite3 ODBC
// driver), a run log, and a web application with the routes "/mod", "/def" and those of
// the check-in module; helpers that read the files independently of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventdb/checkin.h"
#include "eventdb/dbtools.h"
#include "eventdb/eventfile.h"
#include "foundation/console.h"
#include "foundation/runlog.h"
#include "foundation/settings.h"
#include "foundation/threadkit.h"
#include "portal/checkinpages.h"
#include "support/console.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"
#include "web/pagekit.h"
#include "web/web_fixture.h"
#include "web/webauth.h"
#include "web/webfacade.h"

namespace mvtest::writes {

namespace fs = std::filesystem;
using mv::Value;
using mv::http::Pairs;
using mv::http::Reply;
using mv::http::Request;

inline constexpr const char* SECRET = "test-signing-key-17";
// A browser identifier whose audit name (its last 12 characters) is known.
inline constexpr const char* ZUUID = "vrq-123e4567-e89b-42d3-a456-426614174000";
inline constexpr const char* ZUUID_NAME = "426614174000";

class WritesTest : public ::testing::Test {
protected:
    mvtest::TempDir dir;
    std::unique_ptr<mvtest::WebApp> web;
    std::unique_ptr<mvtest::ConsoleCapture> console;

    fs::path open_a() const { return dir / "open_a.zedu"; }
    fs::path open_b() const { return dir / "open_b.zedu"; }
    fs::path run_log() const { return dir / "mv.log"; }

    void SetUp() override {
        mv::set_config_sys_section(dir / "config.ini");
        mv::setcfg("general", "odbc", "SQLite3");
        mv::setcfg("param", "use_auth", "0");
        mv::setcfg("param", "my_secret", SECRET);
        mv::init_log(run_log().string());
        mv::my_threads().global_pause = false;
        write_files();
        load_event("");
        web = std::make_unique<mvtest::WebApp>();
        mv::add_route_path([](Request& r) { return mv::mod_handler(r); }, "/mod");
        mv::add_route_path([](Request& r) { return mv::dydef_handler(r); }, "/def");
        mv::checkinpages::add_routes(*web->app);
        console = std::make_unique<mvtest::ConsoleCapture>(mvtest::ConsoleCapture::out_and_err_apart);
    }
    void TearDown() override {
        console.reset();
        web.reset();
        mv::close_zached_db();
        mv::init_log("");
    }

    // Open A, round 3: boards 1-2 (no result), 3-4 (1-0 entered), 5-6 (no result),
    // 7-8 (no result); round 1: 1-3 and 2-4; round 12: 1-4; player 9 is the bye.
    virtual void write_files() {
        using namespace mv::pairingfixture;
        Tournament a = tournament("Open A", 12);
        a.add("DURAND", "Luc", 1800);
        a.add("MARTIN", "Élise", 1750);
        a.add("PETIT", "Anne", 1700);
        a.add("ROUX", "Paul", 1650);
        a.add("BLANC", "Marc", 1600);
        a.add("NOIR", "Lise", 1550);
        a.add("VERT", "Yann", 1500);
        a.add("GRIS", "Zoé", 1450);
        a.add_bye();
        a.pair(1, 1, 3, Result::WhiteWins).pair(1, 2, 4, Result::Draw);
        a.pair(3, 1, 2).pair(3, 3, 4, Result::WhiteWins).pair(3, 5, 6).pair(3, 7, 8);
        a.pair(12, 1, 4);
        a.write(open_a());

        Tournament b = tournament("Open B", 5);
        b.add("ALBERT", "Jean", 1400);
        b.add("BRUN", "Léa", 1300).checked_in();
        b.pair(1, 1, 2);
        b.write(open_b());
    }

    // The event file with these "event" keys; tournaments OpenA then OpenB.
    void load_event(const std::string& event_keys) {
        std::string yaml = "event:\n  name: Test\n" + event_keys +
                           "tournois:\n"
                           "  - \"OpenA;open_a.zedu;111;pw;1\"\n"
                           "  - \"OpenB;open_b.zedu;222;pw;1\"\n";
        mv::load_event_info(dir.write("event.yaml", yaml).string(), true, true, false);
    }

    // A request as the portal's own pages make it, unless `headers` say where it comes from.
    static Request request(const std::string& path, Pairs query = {}, std::map<std::string, std::string> cookies = {},
                           std::string method = "GET", std::string body = "", Pairs headers = {}) {
        const bool told = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
            return h.first == "sec-fetch-site" || h.first == "origin" || h.first == "referer";
        });
        if (!told) headers.emplace_back("sec-fetch-site", "same-origin");
        Request r;
        r.method = std::move(method);
        r.path = path;
        r.target = path;
        r.query = std::move(query);
        r.body = std::move(body);
        r.headers = std::move(headers);
        mvtest::add_cookies(r, cookies);
        return r;
    }

    // One request through the application, on a loop of its own, its reply as the wire
    // carries it; safe from several threads at once.
    Reply call(const std::string& path, Pairs query = {}, std::map<std::string, std::string> cookies = {},
               std::string method = "GET", std::string body = "", Pairs headers = {}) {
        Request r =
            request(path, std::move(query), std::move(cookies), std::move(method), std::move(body), std::move(headers));
        return mvtest::through_wire(mvtest::run_sync(web->app->handle(r)), r);
    }

    // Requests served together by one loop, as the web thread serves them: each reply with
    // the time it took from the start.
    struct Served {
        Reply reply;
        std::chrono::milliseconds after{0};
    };
    std::vector<Served> serve_together(std::vector<Request> requests) {
        boost::asio::io_context loop;
        std::vector<Served> served(requests.size());
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            boost::asio::co_spawn(loop, web->app->handle(requests[i]), [&, i](std::exception_ptr e, Reply reply) {
                if (e) std::rethrow_exception(e);
                served[i].reply = mvtest::through_wire(reply, requests[i]);
                served[i].after =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            });
        }
        loop.run();
        return served;
    }

    // Cookies of a browser with a known audit name.
    static std::map<std::string, std::string> known_browser() { return {{"zuuid", ZUUID}}; }

    // Cookies of a browser logged in as `user`.
    static std::map<std::string, std::string> logged_in(const std::string& user) {
        Value claims = Value::object();
        claims["username"] = user;
        claims["myjeton"] = 1;
        claims["exp"] = 4102444800;  // 2100-01-01
        return {{"zjeton", mv::jwt_encode_hs256(claims, SECRET)}};
    }

    // A column of one player, read through a connection of its own.
    static Value column(const fs::path& file, int ref, const std::string& col) {
        Value rows =
            mv::exec3(file.string(), "select " + col + " from joueur where Ref=" + std::to_string(ref), false, 0);
        if (!rows.is_array() || rows.size() != 1) return Value("<no row>");
        return rows[0][col];
    }
    static Value code(const fs::path& file, int ref, int rnd) {
        return column(file, ref, mv::pairingfixture::round_column(rnd, "Res"));
    }

    // The messages of the run log's entries, in order (date and time removed), without
    // those of event loads.
    std::vector<std::string> log_entries() const {
        std::vector<std::string> entries;
        if (!fs::exists(run_log())) return entries;
        const std::string text = mvtest::read_file(run_log());
        std::size_t pos = 0;
        while ((pos = text.find('\n', pos)) != std::string::npos) {
            std::size_t next = text.find('\n', pos + 1);
            std::string entry = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            // "dd/mm/YYYY, HH:MM:SS, "
            entry = entry.size() >= 22 ? entry.substr(22) : entry;
            // Loading an event file leaves its own entry.
            if (entry.rfind("1-Event", 0) != 0) entries.push_back(entry);
            pos = pos + 1;
        }
        return entries;
    }

    // The entries of writes that were made: log_entries() without the "NON ÉCRIT" followers
    // of a commit that failed after its lines, nor the lines they follow. A follower without
    // its line before it fails the test.
    std::vector<std::string> written_entries() const {
        static const std::string kNotWritten = "!!!!!!! NON ÉCRIT (";
        const std::vector<std::string> entries = log_entries();
        std::vector<bool> kept(entries.size(), true);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].rfind(kNotWritten, 0) != 0) continue;
            kept[i] = false;
            bool found = false;
            for (std::size_t j = i; j-- > 0 && !found;) {
                const std::string tail = "): " + entries[j];
                const std::string& follower = entries[i];
                if (kept[j] && follower.size() > tail.size() &&
                    follower.compare(follower.size() - tail.size(), tail.size(), tail) == 0) {
                    kept[j] = false;
                    found = true;
                }
            }
            if (!found) ADD_FAILURE() << "a follower without its line: " << entries[i];
        }
        std::vector<std::string> written;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (kept[i]) written.push_back(entries[i]);
        return written;
    }

    static Value json_of(const Reply& reply) { return Value::parse(reply.body); }
};

}  // namespace mvtest::writes

#pragma once
// Pairing files built in a temporary folder and read through the SQLite3 ODBC driver.
#include <gtest/gtest.h>

#include <string>

#include "eventdb/dbtools.h"
#include "foundation/settings.h"
#include "support/tempdir.h"
#include "tools/pairingfixture/pairingfixture.h"
#include "tournament/tournament.h"

class PairingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        mv::set_config_sys_section(dir_.path() / "config.ini");
        mv::setcfg("general", "odbc", "SQLite3");
    }

    std::string write(const mv::pairingfixture::Tournament& t, const std::string& name = "t") {
        const auto file = dir_ / (name + ".zedu");
        t.write(file);
        return file.string();
    }

    // A loaded tournament. Each file gets its own name: connections stay open per path for
    // the whole process.
    mv::CTournoi load(const mv::pairingfixture::Tournament& t) {
        mv::CTournoi trn(write(t, "t" + std::to_string(++files_)));
        trn.get_players();
        return trn;
    }

    mvtest::TempDir dir_;
    int files_ = 0;
};

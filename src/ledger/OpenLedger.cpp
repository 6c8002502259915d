#include <filesystem>

#include "ledger/LedgerBackends.h"

namespace tessel::ledger {

namespace {
// A URI's password ("postgresql://user:secret@host/db") spelt "***".
std::string WithoutPassword(const std::string& uri) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return uri;
    const size_t from = scheme + 3;
    const size_t at = uri.find('@', from);
    if (at == std::string::npos || uri.find('/', from) < at) return uri;
    const size_t colon = uri.find(':', from);
    if (colon == std::string::npos || colon > at) return uri;
    return uri.substr(0, colon + 1) + "***" + uri.substr(at);
}
}  // namespace

std::unique_ptr<Ledger> Ledger::Open(const std::string& where, std::string* why) {
    const bool server = IsServerLedger(where);
    // A password in the URI is not repeated in messages or records.
    const std::string name = server ? WithoutPassword(where) : where;
    std::error_code ec;
    const auto status = std::filesystem::status(where, ec);
    std::unique_ptr<SqlConnection> db;
    // A FIFO or a device named as the ledger would hang or mislead the database.
    if (!server && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        *why = "it is not a regular file";
    else
        db = server ? OpenPostgres(where, why) : OpenSqlite(where, why);
    if (!db || !db->MakeTables(kLedgerTables, why)) {
        *why = "the ledger " + name + ": " + *why;
        return nullptr;
    }
    return std::make_unique<Ledger>(std::move(db), name);
}

}  // namespace tessel::ledger

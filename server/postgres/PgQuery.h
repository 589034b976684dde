// One query's parameters and its result, over libpq. Everything travels in
// libpq's binary format: user names and message texts are the clients'
// bytes in their own code page, kept as bytea, never text that the server
// might try to read as UTF-8; integers go as their own bytes.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace memotak {

// libpq's messages run over lines, with tabs; the event log has one line
// per event.
std::string PgOneLine(const char* message);

class PgParams {
public:
    PgParams& Int8(std::int64_t value);
    PgParams& Int4(std::int32_t value);
    PgParams& Bool(bool value);
    PgParams& Bytes(std::string_view bytes);  // bytea
    PgParams& Text(std::string_view text);    // text
    // An array of bigint, in PostgreSQL's text form ("{1,2,3}").
    PgParams& Int8Array(const std::vector<std::int64_t>& values);

    int count() const { return static_cast<int>(types_.size()); }
    const Oid* types() const { return types_.data(); }
    const char* const* values() const;
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    PgParams& Add(Oid type, std::string bytes, int format);

    std::vector<Oid> types_;
    std::vector<std::string> storage_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    mutable std::vector<const char*> pointers_;
};

// Owns a PGresult; reads its binary columns.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(PGresult* result) : result_(result) {}
    ~PgResult() { PQclear(result_); }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;

    // A command done, or rows returned.
    bool ok() const;
    int rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }
    // The number of rows a command changed.
    std::int64_t changed() const;
    // The tag of the command done ("COMMIT", "ROLLBACK", ...).
    std::string_view tag() const { return result_ != nullptr ? PQcmdStatus(result_) : ""; }
    // The five-character SQLSTATE of an error, "" when none.
    std::string_view state() const;

    bool IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
    // smallint, integer, bigint or boolean.
    std::int64_t Integer(int row, int column) const;
    // bytea, text or name.
    std::string Bytes(int row, int column) const;

private:
    PGresult* result_ = nullptr;
};

}  // namespace memotak

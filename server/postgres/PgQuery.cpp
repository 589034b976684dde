/*
 * Packs query parameters into the parallel arrays that libpq takes, and reads values back out of a
 * result. The typed adders encode a value and pass it to Add, which appends to all the arrays
 * together and returns the object, so calls can be chained. On the way back, Integer and Bytes
 * check for null first, and Integer then decodes by the column's format and type.
 */
#include "PgQuery.h"

#include <cstring>

namespace memotak {

std::string PgOneLine(const char* message)
{
    std::string text;
    for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
        const char each = *c == '\n' || *c == '\t' ? ' ' : *c;
        // Leading blanks are dropped and runs collapse into one: "a\n\tb" becomes "a b".
        if (each == ' ' && (text.empty() || text.back() == ' ')) continue;
        text.push_back(each);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

namespace {

// The type ids of the built-in types, as pg_type has them (catalog/pg_type_d.h
// is the server's header, which a client need not have).
constexpr Oid boolOid = 16;
constexpr Oid byteaOid = 17;
constexpr Oid int8Oid = 20;
constexpr Oid int2Oid = 21;
constexpr Oid int4Oid = 23;
constexpr Oid textOid = 25;
constexpr Oid int8ArrayOid = 1016;

// Fills from the last byte back, lowest bits first: 258 in 4 bytes gives 0, 0, 1, 2, whatever the
// host's byte order.
std::string BigEndian(std::uint64_t value, int bytes)
{
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return out;
}

std::uint64_t FromBigEndian(const char* bytes, int length)
{
    std::uint64_t value = 0;
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher
    // bytes already gathered.
    for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

PgParams& PgParams::Add(Oid type, std::string bytes, int format)
{
    types_.push_back(type);
    lengths_.push_back(static_cast<int>(bytes.size()));
    formats_.push_back(format);
    storage_.push_back(std::move(bytes));
    return *this;
}

PgParams& PgParams::Int8(std::int64_t value) { return Add(int8Oid, BigEndian(static_cast<std::uint64_t>(value), 8), 1); }

PgParams& PgParams::Int4(std::int32_t value)
{
    return Add(int4Oid, BigEndian(static_cast<std::uint32_t>(value), 4), 1);
}

PgParams& PgParams::Bool(bool value) { return Add(boolOid, std::string(1, value ? '\1' : '\0'), 1); }

PgParams& PgParams::Bytes(std::string_view bytes) { return Add(byteaOid, std::string(bytes), 1); }

PgParams& PgParams::Text(std::string_view text) { return Add(textOid, std::string(text), 1); }

PgParams& PgParams::Int8Array(const std::vector<std::int64_t>& values)
{
    std::string text = "{";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text += ',';
        text += std::to_string(values[i]);
    }
    text += '}';
    // Format 0 marks the text form, for which libpq ignores the length and reads up to the
    // terminating NUL that std::string keeps.
    return Add(int8ArrayOid, std::move(text), 0);
}

// Pointers are collected afresh on each call because adding a parameter may move the stored
// strings; the array returned holds only until the next addition or call.
const char* const* PgParams::values() const
{
    pointers_.clear();
    for (const std::string& value : storage_) pointers_.push_back(value.data());
    return pointers_.data();
}

PgResult& PgResult::operator=(PgResult&& other) noexcept
{
    // Assigning a result to itself would otherwise clear it and leave null.
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

bool PgResult::ok() const
{
    if (result_ == nullptr) return false;
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::int64_t PgResult::changed() const
{
    // PQcmdTuples gives an empty string for commands that have no row count, which reads as 0
    // here.
    const char* tuples = result_ != nullptr ? PQcmdTuples(result_) : "";
    return *tuples == '\0' ? 0 : std::strtoll(tuples, nullptr, 10);
}

std::string_view PgResult::state() const
{
    const char* state = result_ != nullptr ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
    return state != nullptr ? state : "";
}

std::int64_t PgResult::Integer(int row, int column) const
{
    if (IsNull(row, column)) return 0;
    const char* bytes = PQgetvalue(result_, row, column);
    const int length = PQgetlength(result_, row, column);
    // Results of a plain PQexec, as PgOpener uses, come as text: booleans are "t" or "f", integers
    // are decimal digits.
    if (PQfformat(result_, column) == 0) {
        if (PQftype(result_, column) == boolOid) return bytes[0] == 't' ? 1 : 0;
        return std::strtoll(bytes, nullptr, 10);
    }
    switch (PQftype(result_, column)) {
    case boolOid:
        return length == 1 && bytes[0] != 0 ? 1 : 0;
    case int2Oid:
        // Narrowing to the column's own width restores the sign: bytes FF FF give 65535, then -1.
        return static_cast<std::int16_t>(FromBigEndian(bytes, length));
    case int4Oid:
        return static_cast<std::int32_t>(FromBigEndian(bytes, length));
    case int8Oid:
        return static_cast<std::int64_t>(FromBigEndian(bytes, length));
    default:
        return 0;
    }
}

std::string PgResult::Bytes(int row, int column) const
{
    if (IsNull(row, column)) return {};
    // The length comes from libpq, so zero bytes inside a binary value are kept.
    return std::string(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

}  // namespace memotak

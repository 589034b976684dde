// libFuzzer target over the admin socket's requests: the bytes are cut into
// frames by the admin session's splitter and parsed like the server does.
// A request that parses is built again from its values and must parse to
// the same command; answers and the shell escapes must not break either.
//
//   build/native/tests/native/fuzz_admin -max_total_time=600 WORKDIR tests/native/fuzz_corpus_admin
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "AdminProtocol.h"
#include "FrameSplitter.h"
#include "Protocol.h"

namespace {

using namespace memotak;

// A line field that begins with STX or CR loses that byte on the way (the
// protocol's line reader drops it), so only other values come back whole.
bool TravelsWhole(const AdminRequest& request)
{
    const auto& fields = request.command->fields;
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
        const std::string_view value = At(request.values, fields[i]);
        if (!value.empty() && (value.front() == wire::STX || value.front() == wire::CR)) return false;
    }
    return true;
}

void Check(std::string_view frame)
{
    const AdminRequest request = ParseAdminRequest(frame);
    if (request.command != nullptr) {
        const std::string rebuilt = BuildAdminRequest(*request.command, request.values);
        if (rebuilt.size() < 2 || rebuilt.back() != wire::ETX) __builtin_trap();
        const AdminRequest again = ParseAdminRequest(std::string_view(rebuilt).substr(0, rebuilt.size() - 1));
        if (again.command != request.command) __builtin_trap();
        if (TravelsWhole(request)) {
            for (const AdminField field : request.command->fields) {
                if (At(again.values, field) != At(request.values, field)) __builtin_trap();
            }
            if (again.days != request.days) __builtin_trap();
        }
    }
    const std::string answer = BuildAdminAnswer(frame);
    std::string_view body;
    if (!ParseAdminAnswer(std::string_view(answer).substr(0, answer.size() - 1), body) || body != frame) {
        __builtin_trap();
    }
    (void)DecodeEscapes(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FrameSplitter splitter(64 * 1024);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Cut in two reads where the first byte says, as a socket might.
    const std::size_t cut = size == 0 ? 0 : static_cast<std::uint8_t>(input.front()) % size;
    for (const std::string_view read : {input.substr(0, cut), input.substr(cut)}) {
        const auto result = splitter.Feed(read, [](std::string_view frame) {
            Check(frame);
            return true;
        });
        if (result == FrameSplitter::Result::TooLong) break;
    }
    return 0;
}

#include "platform/rpc/rpc_status.h"

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace platform::rpc;

struct NameCase {
    std::int32_t code;
    const char* name;
};

TEST(RpcStatusNames, CodesHaveTheirSymbolicNames) {
    const NameCase cases[] = {
        {1700, "RPC_S_INVALID_STRING_BINDING"},
        {1722, "RPC_S_SERVER_UNAVAILABLE"},
        {1728, "RPC_S_PROTOCOL_ERROR"},
        {1730, "RPC_S_UNSUPPORTED_TRANS_SYN"},
        {1734, "RPC_S_INVALID_BOUND"},
        {1740, "RPC_S_DUPLICATE_ENDPOINT"},
        {1751, "EPT_S_INVALID_ENTRY"},
        {1753, "EPT_S_NOT_REGISTERED"},
        {1775, "RPC_X_SS_IN_NULL_CONTEXT"},
        {1777, "RPC_X_SS_CONTEXT_DAMAGED"},
        {1783, "RPC_X_BAD_STUB_DATA"},
        {1791, "RPC_S_CALL_IN_PROGRESS"},
        {1806, "RPC_S_NO_MORE_BINDINGS"},
        {1817, "RPC_S_NO_INTERFACES"},
        {1820, "RPC_S_COMM_FAILURE"},
        {1829, "RPC_X_WRONG_STUB_VERSION"},
        {1898, "RPC_S_GROUP_MEMBER_NOT_FOUND"},
        {1899, "EPT_S_CANT_CREATE"},
        {1900, "RPC_S_INVALID_OBJECT"},
        {static_cast<std::int32_t>(0x80010001u), "RPC_E_CALL_REJECTED"},
        {static_cast<std::int32_t>(0x80010012u), "RPC_E_SERVER_DIED_DNE"},
        {static_cast<std::int32_t>(0x80010100u), "RPC_E_SYS_CALL_FAILED"},
        {static_cast<std::int32_t>(0x8001010Du), "RPC_E_CANTCALLOUT_ININPUTSYNCCALLL"},
        {static_cast<std::int32_t>(0x8001010Fu), "RPC_E_THREAD_NOT_INIT"},
        {static_cast<std::int32_t>(0x8001FFFFu), "RPC_E_UNEXPECTED"},
    };
    for (const NameCase& c : cases)
        EXPECT_STREQ(rpc_status_name(c.code), c.name) << c.code;
}

TEST(RpcStatusNames, CodesOutsideTheListHaveAnEmptyName) {
    const std::int32_t codes[] = {0,
                                  1699,
                                  1729,
                                  1731,
                                  1738,
                                  1776,
                                  1784,
                                  1790,
                                  1792,
                                  1816,
                                  1830,
                                  1897,
                                  1901,
                                  10054,
                                  static_cast<std::int32_t>(0x80010000u),
                                  static_cast<std::int32_t>(0x80010013u),
                                  static_cast<std::int32_t>(0x80010110u)};
    for (std::int32_t code : codes)
        EXPECT_STREQ(rpc_status_name(code), "") << code;
}

struct StatCase {
    const char* row;
    enum clnt_stat stat;
    int sys_errno;
    int status;
};

TEST(RpcStatusMapping, OncStatusesMapToTheSystemsCodes) {
    const StatCase cases[] = {
        {"success", RPC_SUCCESS, 0, RPC_S_OK},
        {"argument over its bound", RPC_CANTENCODEARGS, 0, RPC_S_INVALID_BOUND},
        {"server refused the arguments", RPC_CANTDECODEARGS, 0, RPC_X_BAD_STUB_DATA},
        {"answer not decodable", RPC_CANTDECODERES, 0, RPC_X_BAD_STUB_DATA},
        {"send to a port nobody has", RPC_CANTSEND, ECONNREFUSED, RPC_S_SERVER_UNAVAILABLE},
        {"send on a broken connection", RPC_CANTSEND, EPIPE, RPC_S_CALL_FAILED_DNE},
        {"receive after the peer refused", RPC_CANTRECV, ECONNREFUSED, RPC_S_SERVER_UNAVAILABLE},
        {"receive on a reset connection", RPC_CANTRECV, ECONNRESET, RPC_S_CALL_FAILED},
        {"receive without buffers", RPC_CANTRECV, ENOBUFS, RPC_S_OUT_OF_RESOURCES},
        {"connect refused", RPC_SYSTEMERROR, ECONNREFUSED, RPC_S_SERVER_UNAVAILABLE},
        {"no route", RPC_SYSTEMERROR, EHOSTUNREACH, RPC_S_SERVER_UNAVAILABLE},
        {"out of descriptors", RPC_SYSTEMERROR, EMFILE, RPC_S_OUT_OF_RESOURCES},
        {"other system error", RPC_SYSTEMERROR, EIO, RPC_S_CALL_FAILED},
        {"no answer in time", RPC_TIMEDOUT, 0, RPC_S_COMM_FAILURE},
        {"interrupted", RPC_INTR, EINTR, RPC_S_CALL_CANCELLED},
        {"rpc version", RPC_VERSMISMATCH, 0, RPC_S_PROTOCOL_ERROR},
        {"authentication", RPC_AUTHERROR, 0, RPC_S_UNKNOWN_AUTHN_SERVICE},
        {"unknown program", RPC_PROGUNAVAIL, 0, RPC_S_UNKNOWN_IF},
        {"wrong version", RPC_PROGVERSMISMATCH, 0, RPC_S_UNKNOWN_IF},
        {"unknown procedure", RPC_PROCUNAVAIL, 0, RPC_S_PROCNUM_OUT_OF_RANGE},
        {"unknown host", RPC_UNKNOWNHOST, 0, RPC_S_INVALID_NET_ADDR},
        {"unknown protocol", RPC_UNKNOWNPROTO, 0, RPC_S_PROTSEQ_NOT_SUPPORTED},
        {"rpcbind did not answer", RPC_RPCBFAILURE, ECONNREFUSED, EPT_S_CANT_PERFORM_OP},
        {"not registered with rpcbind", RPC_PROGNOTREGISTERED, 0, EPT_S_NOT_REGISTERED},
        {"unspecified", RPC_FAILED, 0, RPC_S_INTERNAL_ERROR},
    };
    for (const StatCase& c : cases) {
        int status = rpc_status_from_clnt_stat(c.stat, c.sys_errno);
        EXPECT_EQ(status, c.status) << c.row;
        if (c.stat != RPC_SUCCESS) {
            EXPECT_STRNE(rpc_status_name(status), "") << c.row; // every failure has its name
        }
    }
}

} // namespace

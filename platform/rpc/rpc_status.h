// RPC status codes in the numbering the system's messages use (the Windows RPC run time's: 1700 and
// up for RPC_S_, EPT_S_ and RPC_X_, the 0x8001.... error values for RPC_E_), their symbolic names,
// and the mapping from what ONC RPC (libtirpc) reports: a clnt_stat with its errno, or a failed
// registration with rpcbind.
#pragma once

#include <cstdint>

#include <rpc/rpc.h>

namespace platform::rpc {

constexpr int RPC_S_OK = 0;
constexpr int RPC_S_INVALID_NET_ADDR = 1707;
constexpr int RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr int RPC_S_INVALID_RPC_PROTSEQ = 1704;
constexpr int RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr int RPC_S_ALREADY_REGISTERED = 1711;
constexpr int RPC_S_UNKNOWN_IF = 1717;
constexpr int RPC_S_CANT_CREATE_ENDPOINT = 1720;
constexpr int RPC_S_OUT_OF_RESOURCES = 1721;
constexpr int RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr int RPC_S_CALL_FAILED = 1726;
constexpr int RPC_S_CALL_FAILED_DNE = 1727;
constexpr int RPC_S_PROTOCOL_ERROR = 1728;
constexpr int RPC_S_INVALID_BOUND = 1734;
constexpr int RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr int RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr int RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;
constexpr int EPT_S_CANT_PERFORM_OP = 1752;
constexpr int EPT_S_NOT_REGISTERED = 1753;
constexpr int RPC_S_INTERNAL_ERROR = 1766;
constexpr int RPC_X_BAD_STUB_DATA = 1783;
constexpr int RPC_S_CALL_IN_PROGRESS = 1791;
constexpr int RPC_S_CALL_CANCELLED = 1818;
constexpr int RPC_S_COMM_FAILURE = 1820;
constexpr int EPT_S_CANT_CREATE = 1899;

// The symbolic name of a status or error code; "" for a code that is not in the list.
const char* rpc_status_name(std::int32_t code);

// The status of a failed ONC RPC operation. sys_errno matters for RPC_CANTSEND, RPC_CANTRECV and
// RPC_SYSTEMERROR, where it tells a peer that is not there (ECONNREFUSED and the like:
// RPC_S_SERVER_UNAVAILABLE) from a connection that broke (RPC_S_CALL_FAILED_DNE before the call went
// out, RPC_S_CALL_FAILED after) and from a shortage (RPC_S_OUT_OF_RESOURCES).
int rpc_status_from_clnt_stat(enum clnt_stat stat, int sys_errno);
// The status of the last call on `client` (clnt_geterr), given the call's result.
int rpc_status_of_call(CLIENT* client, enum clnt_stat stat);
// The status of this thread's last failed client creation or rpcbind operation (rpc_createerr).
int rpc_status_of_create();

} // namespace platform::rpc

#include "platform/rpc/rpc_status.h"

#include <cerrno>

namespace platform::rpc {
namespace {

struct StatusName {
    std::int32_t code;
    const char* name;
};

constexpr std::int32_t rpc_e(std::uint32_t value) {
    return static_cast<std::int32_t>(value);
}

// Ascending by code. RPC_X_INVALID_BOUND shares 1734 with RPC_S_INVALID_BOUND and is not listed on
// its own; "RPC_E_CANTCALLOUT_ININPUTSYNCCALLL" is the system's own spelling.
constexpr StatusName STATUS_NAMES[] = {
    {rpc_e(0x80010001), "RPC_E_CALL_REJECTED"},
    {rpc_e(0x80010002), "RPC_E_CALL_CANCELED"},
    {rpc_e(0x80010003), "RPC_E_CANTPOST_INSENDCALL"},
    {rpc_e(0x80010004), "RPC_E_CANTCALLOUT_INASYNCCALL"},
    {rpc_e(0x80010005), "RPC_E_CANTCALLOUT_INEXTERNALCALL"},
    {rpc_e(0x80010006), "RPC_E_CONNECTION_TERMINATED"},
    {rpc_e(0x80010007), "RPC_E_SERVER_DIED"},
    {rpc_e(0x80010008), "RPC_E_CLIENT_DIED"},
    {rpc_e(0x80010009), "RPC_E_INVALID_DATAPACKET"},
    {rpc_e(0x8001000A), "RPC_E_CANTTRANSMIT_CALL"},
    {rpc_e(0x8001000B), "RPC_E_CLIENT_CANTMARSHAL_DATA"},
    {rpc_e(0x8001000C), "RPC_E_CLIENT_CANTUNMARSHAL_DATA"},
    {rpc_e(0x8001000D), "RPC_E_SERVER_CANTMARSHAL_DATA"},
    {rpc_e(0x8001000E), "RPC_E_SERVER_CANTUNMARSHAL_DATA"},
    {rpc_e(0x8001000F), "RPC_E_INVALID_DATA"},
    {rpc_e(0x80010010), "RPC_E_INVALID_PARAMETER"},
    {rpc_e(0x80010011), "RPC_E_CANTCALLOUT_AGAIN"},
    {rpc_e(0x80010012), "RPC_E_SERVER_DIED_DNE"},
    {rpc_e(0x80010100), "RPC_E_SYS_CALL_FAILED"},
    {rpc_e(0x80010101), "RPC_E_OUT_OF_RESOURCES"},
    {rpc_e(0x80010102), "RPC_E_ATTEMPTED_MULTITHREAD"},
    {rpc_e(0x80010103), "RPC_E_NOT_REGISTERED"},
    {rpc_e(0x80010104), "RPC_E_FAULT"},
    {rpc_e(0x80010105), "RPC_E_SERVERFAULT"},
    {rpc_e(0x80010106), "RPC_E_CHANGED_MODE"},
    {rpc_e(0x80010107), "RPC_E_INVALIDMETHOD"},
    {rpc_e(0x80010108), "RPC_E_DISCONNECTED"},
    {rpc_e(0x80010109), "RPC_E_RETRY"},
    {rpc_e(0x8001010A), "RPC_E_SERVERCALL_RETRYLATER"},
    {rpc_e(0x8001010B), "RPC_E_SERVERCALL_REJECTED"},
    {rpc_e(0x8001010C), "RPC_E_INVALID_CALLDATA"},
    {rpc_e(0x8001010D), "RPC_E_CANTCALLOUT_ININPUTSYNCCALLL"},
    {rpc_e(0x8001010E), "RPC_E_WRONG_THREAD"},
    {rpc_e(0x8001010F), "RPC_E_THREAD_NOT_INIT"},
    {rpc_e(0x8001FFFF), "RPC_E_UNEXPECTED"},
    {1700, "RPC_S_INVALID_STRING_BINDING"},
    {1701, "RPC_S_WRONG_KIND_OF_BINDING"},
    {1702, "RPC_S_INVALID_BINDING"},
    {1703, "RPC_S_PROTSEQ_NOT_SUPPORTED"},
    {1704, "RPC_S_INVALID_RPC_PROTSEQ"},
    {1705, "RPC_S_INVALID_STRING_UUID"},
    {1706, "RPC_S_INVALID_ENDPOINT_FORMAT"},
    {1707, "RPC_S_INVALID_NET_ADDR"},
    {1708, "RPC_S_NO_ENDPOINT_FOUND"},
    {1709, "RPC_S_INVALID_TIMEOUT"},
    {1710, "RPC_S_OBJECT_NOT_FOUND"},
    {1711, "RPC_S_ALREADY_REGISTERED"},
    {1712, "RPC_S_TYPE_ALREADY_REGISTERED"},
    {1713, "RPC_S_ALREADY_LISTENING"},
    {1714, "RPC_S_NO_PROTSEQS_REGISTERED"},
    {1715, "RPC_S_NOT_LISTENING"},
    {1716, "RPC_S_UNKNOWN_MGR_TYPE"},
    {1717, "RPC_S_UNKNOWN_IF"},
    {1718, "RPC_S_NO_BINDINGS"},
    {1719, "RPC_S_NO_PROTSEQS"},
    {1720, "RPC_S_CANT_CREATE_ENDPOINT"},
    {1721, "RPC_S_OUT_OF_RESOURCES"},
    {1722, "RPC_S_SERVER_UNAVAILABLE"},
    {1723, "RPC_S_SERVER_TOO_BUSY"},
    {1724, "RPC_S_INVALID_NETWORK_OPTIONS"},
    {1725, "RPC_S_NO_CALL_ACTIVE"},
    {1726, "RPC_S_CALL_FAILED"},
    {1727, "RPC_S_CALL_FAILED_DNE"},
    {1728, "RPC_S_PROTOCOL_ERROR"},
    {1730, "RPC_S_UNSUPPORTED_TRANS_SYN"},
    {1732, "RPC_S_UNSUPPORTED_TYPE"},
    {1733, "RPC_S_INVALID_TAG"},
    {1734, "RPC_S_INVALID_BOUND"},
    {1735, "RPC_S_NO_ENTRY_NAME"},
    {1736, "RPC_S_INVALID_NAME_SYNTAX"},
    {1737, "RPC_S_UNSUPPORTED_NAME_SYNTAX"},
    {1739, "RPC_S_UUID_NO_ADDRESS"},
    {1740, "RPC_S_DUPLICATE_ENDPOINT"},
    {1741, "RPC_S_UNKNOWN_AUTHN_TYPE"},
    {1742, "RPC_S_MAX_CALLS_TOO_SMALL"},
    {1743, "RPC_S_STRING_TOO_LONG"},
    {1744, "RPC_S_PROTSEQ_NOT_FOUND"},
    {1745, "RPC_S_PROCNUM_OUT_OF_RANGE"},
    {1746, "RPC_S_BINDING_HAS_NO_AUTH"},
    {1747, "RPC_S_UNKNOWN_AUTHN_SERVICE"},
    {1748, "RPC_S_UNKNOWN_AUTHN_LEVEL"},
    {1749, "RPC_S_INVALID_AUTH_IDENTITY"},
    {1750, "RPC_S_UNKNOWN_AUTHZ_SERVICE"},
    {1751, "EPT_S_INVALID_ENTRY"},
    {1752, "EPT_S_CANT_PERFORM_OP"},
    {1753, "EPT_S_NOT_REGISTERED"},
    {1754, "RPC_S_NOTHING_TO_EXPORT"},
    {1755, "RPC_S_INCOMPLETE_NAME"},
    {1756, "RPC_S_INVALID_VERS_OPTION"},
    {1757, "RPC_S_NO_MORE_MEMBERS"},
    {1758, "RPC_S_NOT_ALL_OBJS_UNEXPORTED"},
    {1759, "RPC_S_INTERFACE_NOT_FOUND"},
    {1760, "RPC_S_ENTRY_ALREADY_EXISTS"},
    {1761, "RPC_S_ENTRY_NOT_FOUND"},
    {1762, "RPC_S_NAME_SERVICE_UNAVAILABLE"},
    {1763, "RPC_S_INVALID_NAF_ID"},
    {1764, "RPC_S_CANNOT_SUPPORT"},
    {1765, "RPC_S_NO_CONTEXT_AVAILABLE"},
    {1766, "RPC_S_INTERNAL_ERROR"},
    {1767, "RPC_S_ZERO_DIVIDE"},
    {1768, "RPC_S_ADDRESS_ERROR"},
    {1769, "RPC_S_FP_DIV_ZERO"},
    {1770, "RPC_S_FP_UNDERFLOW"},
    {1771, "RPC_S_FP_OVERFLOW"},
    {1772, "RPC_X_NO_MORE_ENTRIES"},
    {1773, "RPC_X_SS_CHAR_TRANS_OPEN_FAIL"},
    {1774, "RPC_X_SS_CHAR_TRANS_SHORT_FILE"},
    {1775, "RPC_X_SS_IN_NULL_CONTEXT"},
    {1777, "RPC_X_SS_CONTEXT_DAMAGED"},
    {1778, "RPC_X_SS_HANDLES_MISMATCH"},
    {1779, "RPC_X_SS_CANNOT_GET_CALL_HANDLE"},
    {1780, "RPC_X_NULL_REF_POINTER"},
    {1781, "RPC_X_ENUM_VALUE_OUT_OF_RANGE"},
    {1782, "RPC_X_BYTE_COUNT_TOO_SMALL"},
    {1783, "RPC_X_BAD_STUB_DATA"},
    {1791, "RPC_S_CALL_IN_PROGRESS"},
    {1806, "RPC_S_NO_MORE_BINDINGS"},
    {1817, "RPC_S_NO_INTERFACES"},
    {1818, "RPC_S_CALL_CANCELLED"},
    {1819, "RPC_S_BINDING_INCOMPLETE"},
    {1820, "RPC_S_COMM_FAILURE"},
    {1821, "RPC_S_UNSUPPORTED_AUTHN_LEVEL"},
    {1822, "RPC_S_NO_PRINC_NAME"},
    {1823, "RPC_S_NOT_RPC_ERROR"},
    {1824, "RPC_S_UUID_LOCAL_ONLY"},
    {1825, "RPC_S_SEC_PKG_ERROR"},
    {1826, "RPC_S_NOT_CANCELLED"},
    {1827, "RPC_X_INVALID_ES_ACTION"},
    {1828, "RPC_X_WRONG_ES_VERSION"},
    {1829, "RPC_X_WRONG_STUB_VERSION"},
    {1898, "RPC_S_GROUP_MEMBER_NOT_FOUND"},
    {1899, "EPT_S_CANT_CREATE"},
    {1900, "RPC_S_INVALID_OBJECT"},
};

// A peer that is not there: nothing listens, or no route to it.
bool peer_absent(int sys_errno) {
    switch (sys_errno) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EADDRNOTAVAIL:
        return true;
    default:
        return false;
    }
}

bool shortage(int sys_errno) {
    return sys_errno == ENOMEM || sys_errno == ENOBUFS || sys_errno == EMFILE || sys_errno == ENFILE;
}

} // namespace

const char* rpc_status_name(std::int32_t code) {
    for (const StatusName& s : STATUS_NAMES)
        if (s.code == code) return s.name;
    return "";
}

int rpc_status_from_clnt_stat(enum clnt_stat stat, int sys_errno) {
    switch (stat) {
    case RPC_SUCCESS:
        return RPC_S_OK;
    case RPC_CANTENCODEARGS: // an argument over its declared bound
        return RPC_S_INVALID_BOUND;
    case RPC_CANTDECODERES:
    case RPC_CANTDECODEARGS: // the server's stub refused our arguments
        return RPC_X_BAD_STUB_DATA;
    case RPC_CANTSEND:
        if (peer_absent(sys_errno)) return RPC_S_SERVER_UNAVAILABLE;
        return shortage(sys_errno) ? RPC_S_OUT_OF_RESOURCES : RPC_S_CALL_FAILED_DNE;
    case RPC_CANTRECV:
        if (peer_absent(sys_errno)) return RPC_S_SERVER_UNAVAILABLE;
        return shortage(sys_errno) ? RPC_S_OUT_OF_RESOURCES : RPC_S_CALL_FAILED;
    case RPC_SYSTEMERROR:
        if (peer_absent(sys_errno)) return RPC_S_SERVER_UNAVAILABLE;
        return shortage(sys_errno) ? RPC_S_OUT_OF_RESOURCES : RPC_S_CALL_FAILED;
    case RPC_TIMEDOUT: // no answer in the call's time: what a datagram run time calls a comm failure
        return RPC_S_COMM_FAILURE;
    case RPC_INTR:
        return RPC_S_CALL_CANCELLED;
    case RPC_VERSMISMATCH:
        return RPC_S_PROTOCOL_ERROR;
    case RPC_AUTHERROR:
        return RPC_S_UNKNOWN_AUTHN_SERVICE;
    case RPC_PROGUNAVAIL:
    case RPC_PROGVERSMISMATCH: // the interface is known by program number and version together
        return RPC_S_UNKNOWN_IF;
    case RPC_PROCUNAVAIL:
        return RPC_S_PROCNUM_OUT_OF_RANGE;
    case RPC_UNKNOWNHOST:
    case RPC_UNKNOWNADDR:
    case RPC_N2AXLATEFAILURE:
        return RPC_S_INVALID_NET_ADDR;
    case RPC_UNKNOWNPROTO:
        return RPC_S_PROTSEQ_NOT_SUPPORTED;
    case RPC_RPCBFAILURE: // rpcbind did not answer
        return EPT_S_CANT_PERFORM_OP;
    case RPC_PROGNOTREGISTERED: // rpcbind answered: no such program
        return EPT_S_NOT_REGISTERED;
    case RPC_CANTCONNECT:
        return RPC_S_SERVER_UNAVAILABLE;
    case RPC_XPRTFAILED:
        return RPC_S_CALL_FAILED;
    case RPC_CANTCREATESTREAM:
        return RPC_S_OUT_OF_RESOURCES;
    case RPC_INPROGRESS:
        return RPC_S_CALL_IN_PROGRESS;
    case RPC_NOBROADCAST:
    case RPC_TLIERROR:
    case RPC_UDERROR:
    case RPC_STALERACHANDLE:
    case RPC_FAILED:
        break;
    }
    return RPC_S_INTERNAL_ERROR;
}

int rpc_status_of_call(CLIENT* client, enum clnt_stat stat) {
    if (stat == RPC_SUCCESS) return RPC_S_OK;
    rpc_err err{};
    if (client != nullptr) clnt_geterr(client, &err);
    return rpc_status_from_clnt_stat(stat, err.re_errno);
}

int rpc_status_of_create() {
    const auto& e = rpc_createerr;
    if (e.cf_stat == RPC_SUCCESS) return RPC_S_INTERNAL_ERROR;
    // A failed rpcbind query carries the query's own failure in cf_error: no answer at all means
    // rpcbind is not there.
    if (e.cf_stat == RPC_RPCBFAILURE && e.cf_error.re_status == RPC_PROGNOTREGISTERED)
        return EPT_S_NOT_REGISTERED;
    return rpc_status_from_clnt_stat(e.cf_stat, e.cf_error.re_errno);
}

} // namespace platform::rpc

// SPDX-License-Identifier: MIT
// The transport results the file structure folds into its own codes, per kind of transport call.
#include <gtest/gtest.h>

#include "fs/file_structure.h"
#include "zumf32.h"

namespace {

using zumf::fs::FoldTransportResult;
using zumf::fs::TransportCall;

// One row pairs a transport result with the code expected from each of the four kinds of call, so
// one input may fold to four different outputs. kCases fills the members by position: swapping two
// of these int16_t members would still compile, but would check the wrong kind of call.
struct FoldCase {
    int16_t transport;
    int16_t packet_read;
    int16_t packet_write;
    int16_t raw_read;
    int16_t programming;
};

// Results in the first three rows come back as they are. A device CRC error folds to one code
// whatever the call, while ZUMF_TP_FAILED depends on it: damaged for both reads, write failed for
// a packet write, not allowed for programming.
constexpr FoldCase kCases[] = {
    {29, 29, 29, 29, 29},  // counts pass unchanged
    {0, 0, 0, 0, 0},
    {ZUMF_SESSION_INVALID, ZUMF_SESSION_INVALID, ZUMF_SESSION_INVALID, ZUMF_SESSION_INVALID, ZUMF_SESSION_INVALID},
    {ZUMF_TP_DEVICE_CRC, ZUMF_FS_BUS_ERROR, ZUMF_FS_BUS_ERROR, ZUMF_FS_BUS_ERROR, ZUMF_FS_BUS_ERROR},
    {ZUMF_TP_FAILED, ZUMF_FS_DAMAGED, ZUMF_FS_WRITE_FAILED, ZUMF_FS_DAMAGED, ZUMF_FS_NOT_ALLOWED},
    {ZUMF_TP_BUFFER_TOO_SMALL, ZUMF_FS_DAMAGED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED,
     ZUMF_FS_NOT_ALLOWED},
    {ZUMF_TP_REDIRECTED, ZUMF_FS_DAMAGED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_NOT_ALLOWED},
    {ZUMF_TP_NOT_SERVED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_DEVICE_UNUSABLE,
     ZUMF_FS_NOT_ALLOWED},
    {ZUMF_TP_PORT_NOT_READY, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED,
     ZUMF_FS_NOT_ALLOWED},
    {ZUMF_TP_PAST_END, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED,
     ZUMF_FS_NOT_ALLOWED},
    {ZUMF_TP_BIT_CLEARED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED,
     ZUMF_FS_NOT_ALLOWED},
    {ZUMF_NO_DRIVER, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED, ZUMF_FS_TRANSPORT_FAILED,
     ZUMF_FS_NOT_ALLOWED},
};

// EXPECT_EQ carries on after a mismatch, so one run shows the whole set of wrong codes. The trace
// adds the transport value, without which failures from different rows would look alike.
TEST(ResultFolding, EveryTransportResultHasOneFileStructureCodePerCall) {
    for (const FoldCase &c : kCases) {
        SCOPED_TRACE(c.transport);
        EXPECT_EQ(FoldTransportResult(c.transport, TransportCall::kPacketRead), c.packet_read);
        EXPECT_EQ(FoldTransportResult(c.transport, TransportCall::kPacketWrite), c.packet_write);
        EXPECT_EQ(FoldTransportResult(c.transport, TransportCall::kRawRead), c.raw_read);
        EXPECT_EQ(FoldTransportResult(c.transport, TransportCall::kProgramming), c.programming);
    }
}

}  // namespace

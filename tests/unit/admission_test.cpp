// SPDX-License-Identifier: MIT
// The admission step of each layer: the network layer's port check on a real session, and the
// translations of its codes at the transport and file-structure boundaries, one case per code.
#include <gtest/gtest.h>

#include <vector>

#include "fs/file_structure.h"
#include "fs/layout.h"
#include "net/admission.h"
#include "net/state_buffer.h"
#include "sim_bus.h"
#include "transport/page_transport.h"
#include "zumf32.h"

namespace {

using zumf_test::Driver;
using zumf_test::SimBus;

// Runs both kinds of port check on one started session. A refusal can come from a null state
// buffer, a handle that was never issued, or a buffer with no room for the port, and all three
// give ZUMF_SESSION_INVALID.
TEST(Admission, PortCheckGivesTheSlotOfAValidSession) {
    SimBus bus(Driver::Fallback);
    bus.Save();
    ASSERT_GT(bus.Start(), 0);
    for (const zumf::PortCheck check : {zumf::PortCheck::kSession, zumf::PortCheck::kSessionAndPort}) {
        const zumf::PortAccess access = zumf::AdmitPort(bus.handle, bus.sb(), check);
        EXPECT_EQ(access.result, ZUMF_OK);
        EXPECT_EQ(access.slot, zumf::FindPortSlot(bus.handle, bus.sb()));
        EXPECT_EQ(zumf::AdmitPort(bus.handle, nullptr, check).result, ZUMF_SESSION_INVALID);
        EXPECT_EQ(zumf::AdmitPort(bus.handle + 0x100, bus.sb(), check).result, ZUMF_SESSION_INVALID)
            << "a handle the driver did not issue";
    }
    // Every pair taken by other ports: no slot for this one.
    std::vector<uint8_t> full(ZUMF_STATE_BUFFER_SIZE, 0);
    // FindPortSlot claims a free slot for a port it does not know yet, so sixteen different
    // numbers, 0x90 to 0x9F, use up the zeroed buffer. The session's own handle must lie outside
    // that range, or it would find a slot here.
    for (int other = 0; other < 16; ++other) ASSERT_NE(zumf::FindPortSlot(0x90 + other, full.data()), nullptr);
    EXPECT_EQ(zumf::AdmitPort(bus.handle, full.data(), zumf::PortCheck::kSession).result, ZUMF_SESSION_INVALID);
}

// One row of a translation table: the code a lower layer returns and the code the layer above must
// report for it.
struct Translation {
    int16_t from;
    int16_t to;
};

// Success changes its value at this boundary: the network layer's ZUMF_OK becomes 1, the transport
// layer's success result. An invalid session keeps its code.
TEST(Admission, TransportTranslatesTheNetworkCodes) {
    const Translation cases[] = {
        {ZUMF_OK, 1},
        {ZUMF_SESSION_INVALID, ZUMF_SESSION_INVALID},
        {ZUMF_NET_PORT_NOT_READY, ZUMF_TP_PORT_NOT_READY},
    };
    for (const Translation &c : cases) EXPECT_EQ(zumf::transport::TransportResultOfAdmission(c.from), c.to) << c.from;
}

// Unlike the transport boundary, success stays ZUMF_OK here. Two of the device check's codes turn
// into file-structure codes about the device and the program job, and an incomplete block is
// reported as a failed transport.
TEST(Admission, FileStructureTranslatesTheDeviceCheckCodes) {
    const Translation cases[] = {
        {ZUMF_OK, ZUMF_OK},
        {ZUMF_SESSION_INVALID, ZUMF_SESSION_INVALID},
        {ZUMF_NET_NOT_AVAILABLE, ZUMF_FS_DEVICE_UNUSABLE},
        {ZUMF_NET_NO_PROGRAM_JOB, ZUMF_FS_NO_PROGRAM_JOB},
        {ZUMF_NET_BLOCK_INCOMPLETE, ZUMF_FS_TRANSPORT_FAILED},
    };
    for (const Translation &c : cases) EXPECT_EQ(zumf::fs::FsResultOfDeviceCheck(c.from), c.to) << c.from;
}

TEST(Admission, FileHandleRecordsStopAtTheLastHandle) {
    std::vector<uint8_t> state(ZUMF_STATE_BUFFER_SIZE, 0);
    // The helpers work on the slot's bytes alone, so a zeroed buffer and an arbitrary port number
    // are enough and no bus is started.
    uint8_t *slot = zumf::FindPortSlot(0x10, state.data());
    ASSERT_NE(slot, nullptr);
    for (int16_t h = 0; h < zumf::fs::kFileHandles; ++h)
        EXPECT_EQ(zumf::fs::FileHandleRecord(slot, h), zumf::fs::OpenFileRecord(slot, h));
    // Handles run from 0 to kFileHandles - 1. The values just outside both ends must give null,
    // not a pointer into neighbouring slot data.
    EXPECT_EQ(zumf::fs::FileHandleRecord(slot, -1), nullptr);
    EXPECT_EQ(zumf::fs::FileHandleRecord(slot, zumf::fs::kFileHandles), nullptr);
    // The internal record only while the directory make or remove runs.
    slot[zumf::slot::kInternalCall] = 1;
    // With the kInternalCall byte set, the internal record becomes reachable through the same
    // function, but the index after it is still refused.
    EXPECT_EQ(zumf::fs::FileHandleRecord(slot, zumf::fs::kInternalRecord),
              zumf::fs::OpenFileRecord(slot, zumf::fs::kInternalRecord));
    EXPECT_EQ(zumf::fs::FileHandleRecord(slot, zumf::fs::kInternalRecord + 1), nullptr);
}

}  // namespace

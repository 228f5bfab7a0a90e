// Arrow IPC file encoding of frames, as the host reads them from a data reply.
//
// Each frame becomes one complete Arrow IPC file (leading and trailing magic,
// footer): the schema with the frame's name, reference ID and metadata in its
// key-value metadata and each field's labels, configuration and display type
// in the field's metadata, then one record batch holding all rows (none for a
// frame without rows). Metadata version V5, little-endian, no dictionaries, no
// compression. Pure functions; safe to call concurrently on different frames.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "data/frame.h"

namespace data {

// Time columns are Arrow timestamps in nanoseconds since the Unix epoch,
// which hold the instants from 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z. An instant outside (such as the
// 0001-01-01 and 9999-12-31 sentinels of many APIs) is never written as
// another date: in a nullable time field the cell is written as null and the
// frame metadata in the file gains a warning notice naming the field; a
// non-nullable time field holding one fails the encoding with the error of
// CheckArrowTimes.

// The error for the first cell, in field order, of a non-nullable time field
// whose instant Arrow timestamps cannot hold, naming the field and the
// (0-based) row; success when there is none. Query execution calls it to fail
// that one query before the reply is encoded.
core::Status CheckArrowTimes(const Frame& frame);

// The Arrow IPC file of one frame. Fails with the RowLen error when the field
// lengths differ, with the JSON encoder's error when the metadata or a field
// configuration cannot be written (a NaN or infinite Interval), when a
// text or JSON column exceeds the 2 GiB that 32-bit Arrow offsets can
// address, and with the CheckArrowTimes error. The frame is not changed.
core::Result<std::string> MarshalArrow(const Frame& frame);

// One file per frame, in order. An absent frame fails with "frame can not be
// nil"; the first failure ends the operation and no list is returned.
core::Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace data

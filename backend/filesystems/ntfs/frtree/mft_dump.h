#pragma once
// A text dump of one MFT file record for a person to read: the header, every attribute
// header, the values that matter for recovery (standard information, attribute list, file
// name, volume name, index root with its entries) and the runs of non-resident attributes.
// The record comes from a damaged medium: every field is read through a bounds-checked
// view, and a read past the end ends the dump (or the value) with "Out Of Range" instead
// of failing. Nothing here throws to the caller.
#include <cstdint>
#include <ostream>

#include "common/byte_view.h"

// The whole dump of one record; the update sequence is applied to the bytes in place.
void dumpMftRecord(std::ostream& out, uint8_t* bytes, uint32_t length);

// The part writers, each over a view of the part it describes. They throw
// std::out_of_range for a view too short, which dumpMftRecord catches.
void dumpRecordHeader(std::ostream& out, ByteView record);
void dumpAttributeHeader(std::ostream& out, ByteView attribute);
void dumpResidentAttribute(std::ostream& out, ByteView attribute);
void dumpNonResidentAttribute(std::ostream& out, ByteView attribute);
void dumpRuns(std::ostream& out, const uint8_t* bytes, uint32_t length);
void dumpStandardInformation(std::ostream& out, ByteView value);
void dumpAttributeListEntry(std::ostream& out, ByteView entry);
void dumpFileName(std::ostream& out, ByteView value);
void dumpIndexEntries(std::ostream& out, ByteView node, uint32_t indexedType);
void dumpTimes(std::ostream& out, ByteView times);
void dumpTime(std::ostream& out, uint64_t time);
void dumpFileAttributes(std::ostream& out, uint32_t attributes);
void dumpFileReference(std::ostream& out, uint64_t reference);

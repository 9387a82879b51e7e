// The facade's clone operations: posting the clone commands and the qualification of
// clone destinations.
#include "backend/engine/tl_engine.h"

#include "common/msgpack.h"

const char* clone_strategy_name(int32_t strategy) {
  switch (strategy) {
    case kCloneStraight: return "straight";
    case kCloneReverse: return "reverse";
    case kCloneBisect: return "bisect";
    case kCloneSegment: return "segment";
    default: return "unknown";
  }
}

void TLEngine::beginClone(const TL::Disk& source, const TL::Disk& destination,
                          const CloneOptions& options) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgClone), NV::MsgPack::Int32,
                    source.mediaId(), NV::MsgPack::Int32, destination.mediaId(),
                    NV::MsgPack::Int32, options.strategy, NV::MsgPack::Char,
                    static_cast<int>(options.fillByte), 0));
}

void TLEngine::beginCloneToFile(const TL::Disk& source, const norvale::u8string& path,
                                const CloneOptions& options) {
  push(pack_command(NV::MsgPack::Int32, static_cast<int32_t>(kMsgCloneToFile), NV::MsgPack::Int32,
                    source.mediaId(), NV::MsgPack::String, path.c_str(), NV::MsgPack::Int32,
                    options.strategy, NV::MsgPack::Char, static_cast<int>(options.fillByte), 0));
}

CloneQualificationMap TLEngine::CloneQual() { return {}; }

CloneQualificationMap TLEngine::CloneQual(const TL::Disk&, bool) { return {}; }

// The ownership of walk items and folder listings, the same on every system:
// each back end says only how its handle is closed (Close).
#include "platform/file_services.h"

namespace vantry::platform {

ItemRef::~ItemRef() { Close(); }

// borrowedFrom_ travels with parent_: when the descriptor is the kept top's own, the new item must
// keep that top alive.
ItemRef::ItemRef(ItemRef&& other) noexcept
    : parent_(other.parent_),
      name_(std::move(other.name_)),
      topName_(std::move(other.topName_)),
      windowsPath_(std::move(other.windowsPath_)),
      isTop_(other.isTop_),
      borrowedFrom_(std::move(other.borrowedFrom_)) {
    // One owner per handle: the source turns invalid, so its destructor has no handle left to
    // close.
    other.parent_ = kInvalid;
    other.isTop_ = false;
}

ItemRef& ItemRef::operator=(ItemRef&& other) noexcept {
    if (this != &other) {
        // The old handle goes while parent_ and borrowedFrom_ still describe it; overwriting them
        // first would lose it.
        Close();
        parent_ = other.parent_;
        name_ = std::move(other.name_);
        topName_ = std::move(other.topName_);
        windowsPath_ = std::move(other.windowsPath_);
        isTop_ = other.isTop_;
        borrowedFrom_ = std::move(other.borrowedFrom_);
        other.parent_ = kInvalid;
        other.isTop_ = false;
    }
    return *this;
}

FolderListing::~FolderListing() { Close(); }

FolderListing::FolderListing(FolderListing&& other) noexcept
    : stream_(other.stream_), skipDots_(other.skipDots_) {
    other.stream_ = nullptr;
}

FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
    // Moving a listing onto itself must not close the stream it is to keep.
    if (this != &other) {
        Close();
        stream_ = other.stream_;
        skipDots_ = other.skipDots_;
        other.stream_ = nullptr;
    }
    return *this;
}

}  // namespace vantry::platform

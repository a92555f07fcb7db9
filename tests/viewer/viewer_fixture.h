// Package trees for the entry filter, selection and viewer tests: publish records built in
// test memory as the host would hand them over.
#pragma once
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include "viewer/entry_select.h"
#include "common/host_services.h"
#include "common/name_value.h"
#include "viewer/viewer_records.h"
#include "tests/support/host_fixture.h"

// Builds the publish records that the tests select from and render, and owns them together with
// their texts. Records are zeroed first, so whatever a test does not fill is null or 0, and
// entries join their owner's chain in the order of the calls. The records hold plain pointers into
// this object, so it must outlive each use of the tree.
class PackageBuilder {
public:
    PublishPackage* package(const std::string& description = {}, const std::string& pairs = {},
                            const std::string& abstract = {}) {
        auto p = std::make_unique<PublishPackage>();
        std::memset(p.get(), 0, sizeof(PublishPackage));
        setText(p->description, p->descriptionLength, description);
        setText(p->nameValue, p->nameValueLength, pairs);
        setText(p->abstract, p->abstractLength, abstract);
        packages_.push_back(std::move(p));
        return packages_.back().get();
    }

    PublishEntry* entry(PublishPackage* owner, int32_t kind, const std::string& description = {},
                        const std::string& pairs = {}, const std::string& mime = {}) {
        auto e = std::make_unique<PublishEntry>();
        std::memset(e.get(), 0, sizeof(PublishEntry));
        e->kind = kind;
        e->package = owner;
        setText(e->description, e->descriptionLength, description);
        setText(e->nameValue, e->nameValueLength, pairs);
        setText(e->mimeType, e->mimeTypeLength, mime);
        PublishEntry** link = &owner->firstEntry;
        while (*link) link = &(*link)->next;
        *link = e.get();
        entries_.push_back(std::move(e));
        return entries_.back().get();
    }

    PublishPackage* nested(PublishPackage* owner, const std::string& description = {}, const std::string& pairs = {},
                           const std::string& abstract = {}) {
        // Pairs and abstract go to the inner package alone; the entry that leads to it carries
        // just the description.
        PublishPackage* inner = package(description, pairs, abstract);
        PublishEntry* e = entry(owner, ENTRY_PACKAGE, description);
        e->nested.package = inner;
        return inner;
    }

    PublishEntry* textFile(PublishPackage* owner, const std::string& path, const std::string& description = {},
                           const std::string& mime = "text/plain", int32_t kind = ENTRY_TEXT_FILE) {
        PublishEntry* e = entry(owner, kind, description, {}, mime);
        setText(e->file.path, e->file.pathLength, path);
        e->file.sourceKind = kSourcePhysicalPath;
        return e;
    }

    PublishEntry* dataSet(PublishPackage* owner, const std::string& libref, const std::string& member,
                          const std::string& description = {}, const std::string& pairs = {}) {
        PublishEntry* e = entry(owner, ENTRY_DATASET, description, pairs);
        // Both names are padded with blanks to fixed widths and get no closing null. The copies
        // take the whole text, so a libref may have at most 8 characters and a member name at most
        // 32.
        std::memset(e->dataset.member.libref, ' ', 8);
        std::memcpy(e->dataset.member.libref, libref.data(), libref.size());
        std::memset(e->dataset.member.name, ' ', 32);
        std::memcpy(e->dataset.member.name, member.data(), member.size());
        e->dataset.member.nameLength = static_cast<int16_t>(member.size());
        return e;
    }

    void setText(char*& field, int32_t& length, const std::string& text) {
        // Empty text leaves the field as it was: null in a fresh record, but the former text in a
        // field set before.
        if (text.empty()) return;
        texts_.push_back(text);
        field = texts_.back().data();
        length = static_cast<int32_t>(text.size());
    }

private:
    std::vector<std::unique_ptr<PublishPackage>> packages_;
    std::vector<std::unique_ptr<PublishEntry>> entries_;
    // A deque keeps its strings in place as it grows. A vector would move them, and the record
    // fields pointing at short texts, held inside the string objects, would dangle.
    std::deque<std::string> texts_;
};

inline std::string lastMessage(qelhost::HostRuntime& host) {
    auto m = host.issuedMessages();
    return m.empty() ? std::string() : m.back();
}

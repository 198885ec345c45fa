#pragma once

// What a paged listing of the state is asked for and what it hands back.

#include "state/records.h"
#include "state/sqlpage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zb {

// Which rows of a listing, in which order, after which row.
struct PageRequest {
    std::string sort; // one of the listing's BackendDb::sortKeys()
    bool descending = true;
    int64_t limit = 100;
    bool hasCursor = false;
    PageKey cursor;
};

template <class Row>
struct Page {
    std::vector<Row> rows;
    PageKey last; // of the last row: where the next page starts
    bool more = false;
};

// Filters: an empty member does not filter.
struct TaskFilter {
    std::string uid;
    std::string state;
    std::string taskId;
    std::string search;
};

struct UploadFilter {
    std::string uid;
    std::string state;
    std::string search;
};

struct ReportFilter {
    std::string uid;
    std::string kind;
    std::string logId;
    std::string search;
};

struct ClientFilter {
    std::string uid;
    int online = -1; // 1: polled since onlineSinceMs, 0: not, -1: either
    int64_t onlineSinceMs = 0;
};

struct ObjectFilter {
    std::string uid;
    std::string search;
};

struct AuditFilter {
    std::string actor;
    std::string action;
    std::string search;
};

struct MemberFilter {
    int64_t collectionId = 0;
    std::string uid;
    std::string taskState;
};

} // namespace zb

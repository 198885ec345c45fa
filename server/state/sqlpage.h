#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zb {

class SqlConnection;
class SqlStatement;

// A value a listing sorts or filters by: a whole number or a text, bound
// to its placeholder as what it is.
struct SqlValue {
    bool isInteger = false;
    int64_t integer = 0;
    std::string text;

    static SqlValue of(int64_t v) { return SqlValue{true, v, std::string()}; }
    static SqlValue of(std::string v) { return SqlValue{false, 0, std::move(v)}; }
};

// Where a page of a listing starts: after the row with this sort value and
// this tie-breaking key (the listing's unique column).
struct PageKey {
    SqlValue sortValue;
    SqlValue key;
};

// One page of a listing, read by keyset: the rows after the cursor in the
// order asked for, at most `limit` of them, and whether more follow. Keyset
// pages stay right while rows are added (no offsets that shift) and cost
// the same on the last page as on the first.
class SqlPage {
public:
    // `from`: "tasks" or a subquery "(SELECT ...) c"; `columns`: the select
    // list the row reader reads from column 0 on; `keyColumn`: unique, the
    // tie-breaker of equal sort values.
    // `columnCount`: how many columns `columns` names; `keyIsInteger`: the
    // key column's type.
    SqlPage(std::string from, std::string columns, int columnCount, std::string keyColumn, bool keyIsInteger);

    // "uid = ?" with its values; conditions are joined with AND.
    SqlPage& where(const std::string& condition, std::vector<SqlValue> values = {});
    // The text somewhere in one of `columns`, case-insensitively (ASCII),
    // as a plain substring: % and _ in it match only themselves.
    SqlPage& search(const std::vector<std::string>& columns, const std::string& text);
    SqlPage& orderBy(const std::string& sortColumn, bool sortIsInteger, bool descending);
    SqlPage& after(const PageKey& cursor);
    SqlPage& limit(int64_t rows);

    // Reads the page: `readRow` for each row (columns as given), the key of
    // the last row in *last, *more when another page follows. False when
    // the query failed.
    bool run(SqlConnection& db, const std::function<void(const SqlStatement&)>& readRow, PageKey* last,
             bool* more) const;

    // The SQL text and its values, for tests and logs.
    std::string sql() const;

private:
    std::string m_from;
    std::string m_columns;
    int m_columnCount = 0;
    std::string m_key;
    bool m_keyInteger = false;
    std::string m_sort;
    bool m_sortInteger = false;
    bool m_descending = true;
    std::vector<std::string> m_conditions;
    std::vector<SqlValue> m_values;
    bool m_hasCursor = false;
    PageKey m_cursor;
    int64_t m_limit = 100;
};

} // namespace zb

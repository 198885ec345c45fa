/*
 * Builds and runs the query for one page of a listing. The setters collect conditions, order,
 * cursor and limit; sql() turns them into text with placeholders, and run() binds the values in
 * the order in which that text names them. Both must therefore change together. The key of the
 * last row read goes back to the caller, who passes it to after() for the next page under the same
 * order.
 */
#include "state/sqlpage.h"

#include "state/sqlstatement.h"

namespace zb {

namespace {

void bindValue(SqlStatement& st, int index, const SqlValue& v)
{
    if (v.isInteger)
        st.bind(index, v.integer);
    else
        st.bind(index, v.text);
}

SqlValue readValue(const SqlStatement& st, int column, bool integer)
{
    return integer ? SqlValue::of(st.integer(column)) : SqlValue::of(st.text(column));
}

// A LIKE pattern that finds `text` as it is: the pattern's own characters
// are escaped with a backslash.
std::string containsPattern(const std::string& text)
{
    // The pattern for 50%_A is %50\%\_a%. Only A to Z are lowered, to match the LOWER() that
    // search puts around the column.
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out + "%";
}

} // namespace

// Until orderBy is called the key is the sort column as well; the page condition still works then,
// its second half just never matches.
SqlPage::SqlPage(std::string from, std::string columns, int columnCount, std::string keyColumn, bool keyIsInteger)
    : m_from(std::move(from))
    , m_columns(std::move(columns))
    , m_columnCount(columnCount)
    , m_key(std::move(keyColumn))
    , m_keyInteger(keyIsInteger)
    , m_sort(m_key)
    , m_sortInteger(keyIsInteger)
{
}

SqlPage& SqlPage::where(const std::string& condition, std::vector<SqlValue> values)
{
    // The brackets keep an OR inside a condition, such as the one search builds, from breaking up
    // the ANDs around it. Values must come in the order of their placeholders.
    m_conditions.push_back("(" + condition + ")");
    for (auto& v : values)
        m_values.push_back(std::move(v));
    return *this;
}

SqlPage& SqlPage::search(const std::vector<std::string>& columns, const std::string& text)
{
    // An empty text adds no condition, so the listing stays unfiltered.
    if (text.empty() || columns.empty())
        return *this;
    std::string condition;
    std::vector<SqlValue> values;
    for (const std::string& column : columns) {
        if (!condition.empty())
            condition += " OR ";
        condition += "LOWER(" + column + ") LIKE ? ESCAPE '\\'";
        // One copy of the pattern per column, since each LIKE has a placeholder of its own.
        values.push_back(SqlValue::of(containsPattern(text)));
    }
    return where(condition, std::move(values));
}

SqlPage& SqlPage::orderBy(const std::string& sortColumn, bool sortIsInteger, bool descending)
{
    m_sort = sortColumn;
    m_sortInteger = sortIsInteger;
    m_descending = descending;
    return *this;
}

SqlPage& SqlPage::after(const PageKey& cursor)
{
    m_hasCursor = true;
    m_cursor = cursor;
    return *this;
}

SqlPage& SqlPage::limit(int64_t rows)
{
    m_limit = rows;
    return *this;
}

std::string SqlPage::sql() const
{
    std::vector<std::string> conditions = m_conditions;
    const char* beyond = m_descending ? " < " : " > ";
    if (m_hasCursor) {
        // Rows past the sort value, or equal to it and past the key. Descending with the cursor at
        // sort 5, key 3, the row (5, 2) follows by its key and (4, 7) by its sort value, while (5,
        // 9) was on an earlier page.
        conditions.push_back("(" + m_sort + beyond + "? OR (" + m_sort + " = ? AND " + m_key + beyond + "?))");
    }
    std::string text = "SELECT " + m_columns + ", " + m_sort + ", " + m_key + " FROM " + m_from;
    for (size_t i = 0; i < conditions.size(); ++i)
        text += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    const char* direction = m_descending ? " DESC" : " ASC";
    // Both columns run in the same direction, as the cursor's condition compares both with the
    // same sign.
    text += " ORDER BY " + m_sort + direction + ", " + m_key + direction;
    // One row more than the page tells whether another page follows.
    text += " LIMIT " + std::to_string(m_limit + 1);
    return text;
}

bool SqlPage::run(SqlConnection& db, const std::function<void(const SqlStatement&)>& readRow, PageKey* last,
                  bool* more) const
{
    SqlStatement st(db, sql());
    int index = 1;
    for (const SqlValue& v : m_values)
        bindValue(st, index++, v);
    // Three placeholders, two of them the sort value. They come last because sql() adds the
    // cursor's condition after the others.
    if (m_hasCursor) {
        bindValue(st, index++, m_cursor.sortValue);
        bindValue(st, index++, m_cursor.sortValue);
        bindValue(st, index++, m_cursor.key);
    }
    *more = false;
    int64_t rows = 0;
    // The sort value and the key are the two columns after the reader's.
    const int sortColumn = m_columnCount;
    while (st.step()) {
        // With a limit of 2 the query asks for 3 rows; a third one only sets *more. It is not
        // handed to readRow, and *last stays on the second row, so the next page starts with the
        // third. An empty page leaves *last untouched.
        if (rows == m_limit) {
            *more = true;
            st.reset();
            break;
        }
        readRow(st);
        last->sortValue = readValue(st, sortColumn, m_sortInteger);
        last->key = readValue(st, sortColumn + 1, m_keyInteger);
        ++rows;
    }
    // After the early break the query never reached its end, so done() alone would report a full
    // page as failed.
    return *more || st.done();
}

} // namespace zb

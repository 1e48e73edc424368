// The packed spatial index against SQLite's own rtree module: the module's rounding of a box's
// doubles; trees packed into the module's tables for many entry counts and node sizes, which
// its own check passes, which hold exactly the entries the module's one-by-one inserts hold,
// which its queries search as it searches its own tree, and which its later inserts and deletes
// keep whole.

#include "gis/sqlite_rtree.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace morvex::gis {
namespace {

class Db {
  public:
    Db() {
        sqlite3_open(":memory:", &db_);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 0, static_cast<int*>(nullptr));
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void Exec(const std::string& sql) const {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << sql << ": " << (error != nullptr ? error : "");
        sqlite3_free(error);
    }

    // The rows of a query, each column as a double (the rtree's columns are numbers).
    std::vector<std::vector<double>> Rows(const std::string& sql) const {
        std::vector<std::vector<double>> rows;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            auto& row = rows.emplace_back();
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                row.push_back(sqlite3_column_double(statement, c));
            }
        }
        sqlite3_finalize(statement);
        return rows;
    }

    // Inserts (id, a, b, c, d) into an rtree, the doubles bound as they are.
    void Insert(const std::string& table, int64_t id, double a, double b, double c,
                double d) const {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db_, ("INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?)").c_str(),
                               -1, &statement, nullptr),
            SQLITE_OK);
        sqlite3_bind_int64(statement, 1, id);
        int column = 2;
        for (const double value : {a, b, c, d}) sqlite3_bind_double(statement, column++, value);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
    }

    std::string Text(const std::string& sql) const {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
        std::string text;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return text;
    }

    sqlite3* Handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// Writes the packed tree's rows into an rtree's tables.
class TablesOf : public RtreeTables {
  public:
    TablesOf(const Db& db, const std::string& name) : db_(db.Handle()) {
        for (const char* suffix : {"_node", "_parent", "_rowid"}) {
            db.Exec("DELETE FROM " + name + suffix);
        }
        sqlite3_prepare_v2(db_, ("INSERT INTO " + name + "_node VALUES (?, ?)").c_str(), -1, &node_,
                           nullptr);
        sqlite3_prepare_v2(db_, ("INSERT INTO " + name + "_parent VALUES (?, ?)").c_str(), -1,
                           &parent_, nullptr);
        sqlite3_prepare_v2(db_, ("INSERT INTO " + name + "_rowid VALUES (?, ?)").c_str(), -1,
                           &rowid_, nullptr);
    }
    ~TablesOf() override {
        sqlite3_finalize(node_);
        sqlite3_finalize(parent_);
        sqlite3_finalize(rowid_);
    }

    void Node(int64_t nodeno, std::span<const unsigned char> data) override {
        sqlite3_bind_int64(node_, 1, nodeno);
        sqlite3_bind_blob(node_, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
        Run(node_);
    }
    void Parent(int64_t nodeno, int64_t parent) override {
        sqlite3_bind_int64(parent_, 1, nodeno);
        sqlite3_bind_int64(parent_, 2, parent);
        Run(parent_);
    }
    void Rowid(int64_t rowid, int64_t nodeno) override {
        EXPECT_GT(rowid, last_rowid_) << "rowids out of order";
        last_rowid_ = rowid;
        sqlite3_bind_int64(rowid_, 1, rowid);
        sqlite3_bind_int64(rowid_, 2, nodeno);
        Run(rowid_);
    }

  private:
    void Run(sqlite3_stmt* statement) {
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_reset(statement);
    }

    sqlite3* db_;
    sqlite3_stmt* node_ = nullptr;
    sqlite3_stmt* parent_ = nullptr;
    sqlite3_stmt* rowid_ = nullptr;
    int64_t last_rowid_ = 0;
};

std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The module keeps each minimum rounded down and each maximum rounded up to a float, by its own
// rule (not always to the nearest float beyond the value): the same floats for values that are
// floats, between floats, negative, at survey offsets and far out.
TEST(SqliteRtree, RoundsBoxesAsTheModuleDoes) {
    Db db;
    db.Exec("CREATE VIRTUAL TABLE t USING rtree(id, minx, maxx, miny, maxy)");
    std::vector<double> values{0.0,
                               1.0,
                               -1.0,
                               0.1,
                               -0.1,
                               1.0 / 3.0,
                               -2.0 / 3.0,
                               512000.406,
                               4123005.545,
                               -4123005.545,
                               511999.99999999994,
                               4123996.0959999999,
                               16777217.0,
                               1e-30,
                               -1e-30,
                               3.0e38,
                               -3.0e38,
                               static_cast<double>(std::numeric_limits<float>::max())};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> survey(-5e6, 5e6);
    for (int i = 0; i < 200; ++i) values.push_back(survey(rng));
    for (size_t i = 0; i < values.size(); ++i) {
        // Each value as both ends of the box: rounded down as a minimum, up as a maximum.
        const double v = values[i];
        db.Insert("t", static_cast<int64_t>(i) + 1, v, v, v, v);
    }
    const auto rows = db.Rows("SELECT id, minx, maxx, miny, maxy FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(Number(values[i]));
        const RtreeBox box = RtreeBoxOf(values[i], values[i], values[i], values[i]);
        EXPECT_EQ(rows[i][1], box.min_x);
        EXPECT_EQ(rows[i][2], box.max_x);
        EXPECT_EQ(rows[i][3], box.min_y);
        EXPECT_EQ(rows[i][4], box.max_y);
        EXPECT_LE(box.min_x, values[i]);
        EXPECT_GE(box.max_x, values[i]);
    }
}

struct Entry {
    bool empty = false;
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
};

// Entries of a family: random points and boxes over a survey-size site, some left without a
// box; a grid of equal points (every key the same); boxes along one line.
std::vector<Entry> Entries(const std::string& family, int count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Entry> entries(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Entry& e = entries[i];
        if (family == "random") {
            e.min_x = 512000.0 + 1000.0 * u(rng);
            e.min_y = 4123000.0 + 1000.0 * u(rng);
            e.max_x = e.min_x + (i % 3 == 0 ? 0.0 : 30.0 * u(rng));
            e.max_y = e.min_y + (i % 3 == 0 ? 0.0 : 30.0 * u(rng));
            e.empty = i % 17 == 5;
        } else if (family == "same") {
            e.min_x = e.max_x = 512000.25;
            e.min_y = e.max_y = 4123000.75;
        } else {
            e.min_x = e.max_x = 512000.0 + 0.1 * i;
            e.min_y = e.max_y = 4123000.0;
        }
    }
    return entries;
}

void Pack(const Db& db, const std::vector<Entry>& entries, int node_size) {
    TablesOf tables(db, "packed");
    PackRtree(
        static_cast<int64_t>(entries.size()), node_size,
        [&entries](int64_t i, RtreeBox& box) {
            const Entry& e = entries[i];
            if (e.empty) return false;
            box = RtreeBoxOf(e.min_x, e.max_x, e.min_y, e.max_y);
            return true;
        },
        tables);
}

// The literal reference: the module's own tree, its entries inserted one by one.
void InsertOneByOne(const Db& db, const std::vector<Entry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.empty) continue;
        db.Insert("reference", static_cast<int64_t>(i) + 1, e.min_x, e.max_x, e.min_y, e.max_y);
    }
}

// A table with rtree(id, minx, maxx, miny, maxy) whose nodes are `node_size` bytes: the module
// takes the size of a new tree from the page size, at most 51 cells.
void CreateRtrees(const Db& db, int page_size) {
    db.Exec("PRAGMA page_size = " + std::to_string(page_size));
    db.Exec("CREATE VIRTUAL TABLE packed USING rtree(id, minx, maxx, miny, maxy)");
    db.Exec("CREATE VIRTUAL TABLE reference USING rtree(id, minx, maxx, miny, maxy)");
}

// Packed trees of every size up to several levels, with the module's node size of the page
// and a small one (18 cells, three levels at 1000 entries): the module's check passes, the tree
// holds the entries the module's own inserts give, and a window finds what it finds in the
// module's own tree.
TEST(SqliteRtree, PackedTreesHoldWhatTheModulesOwnHold) {
    struct Case {
        const char* family;
        int count;
        int page_size;  // 4096: 51 cells a node; 512: 18 cells
    };
    const Case cases[] = {
        {"random", 0, 4096},    {"random", 1, 4096},     {"random", 2, 4096},
        {"random", 51, 4096},   {"random", 52, 4096},    {"random", 2601, 4096},
        {"random", 2602, 4096}, {"random", 20000, 4096}, {"random", 7, 512},
        {"random", 1000, 512},  {"same", 300, 4096},     {"line", 5000, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.count) + " page " +
                     std::to_string(c.page_size));
        Db db;
        CreateRtrees(db, c.page_size);
        const int node_size = static_cast<int>(
            db.Rows("SELECT length(data) FROM packed_node WHERE nodeno = 1")[0][0]);
        const auto entries = Entries(c.family, c.count, 11 + c.count);
        Pack(db, entries, node_size);
        InsertOneByOne(db, entries);

        EXPECT_EQ(db.Text("SELECT rtreecheck('packed')"), "ok");
        const auto packed = db.Rows("SELECT * FROM packed ORDER BY id");
        EXPECT_EQ(packed, db.Rows("SELECT * FROM reference ORDER BY id"));

        std::mt19937_64 rng(c.count);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (int q = 0; q < 20; ++q) {
            const double x = 511990.0 + 1020.0 * u(rng), y = 4122990.0 + 1020.0 * u(rng);
            const double w = q % 4 == 0 ? 0.0 : 200.0 * u(rng);
            const std::string where =
                " WHERE maxx >= " + Number(x) + " AND minx <= " + Number(x + w) +
                " AND maxy >= " + Number(y) + " AND miny <= " + Number(y + w) + " ORDER BY id";
            EXPECT_EQ(db.Rows("SELECT id FROM packed" + where),
                      db.Rows("SELECT id FROM reference" + where))
                << "window " << q;
        }
        // Every entry is found at its own box.
        for (const auto& row : packed) {
            if (static_cast<int64_t>(row[0]) % 97 != 0) continue;
            const auto found =
                db.Rows("SELECT id FROM packed WHERE minx >= " + Number(row[1]) +
                        " AND maxx <= " + Number(row[2]) + " AND miny >= " + Number(row[3]) +
                        " AND maxy <= " + Number(row[4]));
            EXPECT_NE(std::find(found.begin(), found.end(), std::vector<double>{row[0]}),
                      found.end())
                << "entry " << row[0];
        }
    }
}

// The module edits a packed tree as its own: after inserts that split full leaves, moves, and
// deletes that empty leaves, its check passes and it holds what the reference holds.
TEST(SqliteRtree, TheModuleEditsAPackedTree) {
    for (const int count : {1, 52, 5000}) {
        SCOPED_TRACE(count);
        Db db;
        CreateRtrees(db, 4096);
        const int node_size = static_cast<int>(
            db.Rows("SELECT length(data) FROM packed_node WHERE nodeno = 1")[0][0]);
        const auto entries = Entries("random", count, 3);
        Pack(db, entries, node_size);
        InsertOneByOne(db, entries);
        std::string edits;
        for (int i = 0; i < count; i += 3) {
            edits += "DELETE FROM T WHERE id = " + std::to_string(i + 1) + ";";
        }
        for (int i = 1; i < count; i += 7) {
            edits += "UPDATE T SET minx = minx + 5, maxx = maxx + 5 WHERE id = " +
                     std::to_string(i + 1) + ";";
        }
        for (int i = 0; i < 300; ++i) {
            const double x = 512000.0 + 3.3 * i, y = 4123000.0 + 1.7 * i;
            edits += "INSERT INTO T VALUES (" + std::to_string(count + 1 + i) + ", " + Number(x) +
                     ", " + Number(x + 1) + ", " + Number(y) + ", " + Number(y + 1) + ");";
        }
        for (const char* table : {"packed", "reference"}) {
            std::string sql = edits;
            for (size_t at = 0; (at = sql.find(" T ", at)) != std::string::npos;) {
                sql.replace(at, 3, std::string(" ") + table + " ");
            }
            db.Exec(sql);
        }
        EXPECT_EQ(db.Text("SELECT rtreecheck('packed')"), "ok");
        EXPECT_EQ(db.Rows("SELECT * FROM packed ORDER BY id"),
                  db.Rows("SELECT * FROM reference ORDER BY id"));
    }
}

}  // namespace
}  // namespace morvex::gis

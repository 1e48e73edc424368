#include "gis/gpkg_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <span>

#include "gis/sqlite_rtree.h"

namespace morvex::gis {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the geometries are written as the host holds doubles: little-endian");

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A name as an SQL identifier in double quotes.
std::string Quoted(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

class Connection {
  public:
    explicit Connection(const std::string& path) {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        db_.reset(db);
        if (rc != SQLITE_OK) Fail("cannot open \"" + path + "\"");
    }

    [[noreturn]] void Fail(const std::string& what) const {
        const char* message = db_ ? sqlite3_errmsg(db_.get()) : "out of memory";
        throw SqliteFailure{what + ": " + message};
    }

    sqlite3* Handle() const { return db_.get(); }

    void Execute(const std::string& sql, const std::string& what) const {
        if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            Fail(what);
        }
    }

    Statement Prepare(const std::string& sql, const std::string& what) const {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK) {
            Fail(what);
        }
        return Statement(statement);
    }

    // Runs a statement with its values bound and resets it; false when it gave no row.
    bool Step(sqlite3_stmt* statement, const std::string& what) const {
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            sqlite3_reset(statement);
            Fail(what);
        }
        return rc == SQLITE_ROW;
    }

    void Close() {
        if (sqlite3_close(db_.get()) != SQLITE_OK) Fail("cannot close the data set");
        (void)db_.release();
    }

  private:
    Database db_;
};

void BindText(sqlite3_stmt* statement, int column, std::string_view text) {
    // An empty text is the empty string, not NULL: a view of no characters may have no data.
    sqlite3_bind_text(statement, column, text.empty() ? "" : text.data(),
                      static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text != nullptr ? text : "";
}

// The most values one statement may take in every SQLite (later ones allow more).
constexpr int kMaxValues = 999;

// "(?, ?, ?), (?, ?, ?)": the values of `rows` rows of `columns` columns.
std::string Placeholders(int rows, int columns) {
    std::string row = "(?";
    for (int c = 1; c < columns; ++c) row += ", ?";
    row += ")";
    std::string all = row;
    for (int r = 1; r < rows; ++r) all += ", " + row;
    return all;
}

// Rows inserted many to a statement: SQLite's work for each run of a statement (for a table
// with AUTOINCREMENT, its update of sqlite_sequence among it) is shared by the rows of a batch,
// which saves a third of the time of a million points. The values of a batch are copied here
// until it runs, and a batch runs once it holds 64 KiB, so that a layer of long contours keeps
// no more than one of them and the batch.
class BatchedInsert {
  public:
    // `head`: "INSERT INTO t (a, b, c) VALUES ".
    BatchedInsert(const Connection& db, std::string head, int columns, std::string what)
        : db_(db),
          head_(std::move(head)),
          columns_(columns),
          batch_(std::max(1, kMaxValues / columns)),
          what_(std::move(what)) {}

    void Integer(int64_t value) { values_.push_back({Value::kInteger, value, 0.0, 0, 0}); }
    void Real(double value) { values_.push_back({Value::kReal, 0, value, 0, 0}); }
    void Text(std::string_view text) { Bytes(Value::kText, text.data(), text.size()); }
    void Blob(std::span<const unsigned char> blob) {
        Bytes(Value::kBlob, reinterpret_cast<const char*>(blob.data()), blob.size());
    }

    // Ends a row of `columns` values; runs the batch when it is full.
    void EndRow() {
        if (++rows_ == batch_ || bytes_.size() >= kBatchBytes) Flush();
    }

    // Runs the rows not yet inserted.
    void Flush() {
        if (rows_ == 0) return;
        Statement& statement = statements_[rows_];
        if (!statement) statement = db_.Prepare(head_ + Placeholders(rows_, columns_), what_);
        sqlite3_stmt* s = statement.get();
        for (size_t k = 0; k < values_.size(); ++k) {
            const Value& value = values_[k];
            const int column = static_cast<int>(k) + 1;
            const char* data = bytes_.data() + value.offset;
            switch (value.kind) {
                case Value::kInteger:
                    sqlite3_bind_int64(s, column, value.integer);
                    break;
                case Value::kReal:
                    sqlite3_bind_double(s, column, value.real);
                    break;
                case Value::kText:
                    // An empty text is the empty string, not NULL.
                    sqlite3_bind_text(s, column, value.size == 0 ? "" : data,
                                      static_cast<int>(value.size), SQLITE_STATIC);
                    break;
                case Value::kBlob:
                    sqlite3_bind_blob(s, column, data, static_cast<int>(value.size), SQLITE_STATIC);
                    break;
            }
        }
        db_.Step(s, what_);
        sqlite3_reset(s);
        values_.clear();
        bytes_.clear();
        rows_ = 0;
    }

  private:
    static constexpr size_t kBatchBytes = 64 * 1024;

    struct Value {
        enum Kind : uint8_t { kInteger, kReal, kText, kBlob } kind;
        int64_t integer;
        double real;
        size_t offset, size;
    };

    void Bytes(Value::Kind kind, const char* data, size_t size) {
        values_.push_back({kind, 0, 0.0, bytes_.size(), size});
        bytes_.append(data, size);
    }

    const Connection& db_;
    std::string head_;
    int columns_;
    int batch_;
    std::string what_;
    std::map<int, Statement> statements_;  // by the number of rows they insert
    std::vector<Value> values_;
    std::string bytes_;
    int rows_ = 0;
};

// The plan extent of geometries.
struct Extent {
    bool any = false;
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    void Add(double x, double y) {
        min_x = any ? std::min(min_x, x) : x;
        max_x = any ? std::max(max_x, x) : x;
        min_y = any ? std::min(min_y, y) : y;
        max_y = any ? std::max(max_y, y) : y;
        any = true;
    }
};

// The box of a feature's vertices; false when it has none.
bool BoxOf(const Feature& feature, int dims, double box[6]) {
    const auto count = feature.coords.size() / static_cast<size_t>(dims);
    if (count == 0) return false;
    const double* c = feature.coords.data();
    for (int d = 0; d < dims; ++d) box[2 * d] = box[2 * d + 1] = c[d];
    for (size_t k = 1; k < count; ++k) {
        c += dims;
        for (int d = 0; d < dims; ++d) {
            box[2 * d] = std::min(box[2 * d], c[d]);
            box[2 * d + 1] = std::max(box[2 * d + 1], c[d]);
        }
    }
    return true;
}

template <class T>
void Put(std::vector<unsigned char>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// A feature's geometry as GDAL writes it into a GeoPackage: the binary header ("GP", version
// 0, flags: little-endian, the envelope's kind, empty), the srs_id, the envelope (none for a
// point; x and y, and z for a 3-D geometry: min then max of each), and the geometry as ISO WKB
// (3-D types 1001-1003).
void EncodeGeometry(const LayerSpec& spec, const Feature& feature, int32_t srs_id,
                    std::vector<unsigned char>& out) {
    const int dims = spec.has_z ? 3 : 2;
    const auto count = static_cast<uint32_t>(feature.coords.size() / dims);
    double box[6];
    const bool point = spec.kind == GeometryKind::kPoint;
    const bool envelope = !point && BoxOf(feature, dims, box);
    unsigned char flags = 0x01;
    if (envelope) flags |= static_cast<unsigned char>((spec.has_z ? 2 : 1) << 1);
    if (!point && count == 0) flags |= 0x10;
    out.assign({'G', 'P', 0, flags});
    Put(out, srs_id);
    if (envelope) {
        for (int k = 0; k < 2 * dims; ++k) Put(out, box[k]);
    }
    out.push_back(0x01);
    const uint32_t base = point ? 1 : spec.kind == GeometryKind::kLineString ? 2 : 3;
    Put(out, base + (spec.has_z ? 1000u : 0u));
    if (spec.kind == GeometryKind::kPolygon) Put(out, count == 0 ? 0u : 1u);
    if (!point && (spec.kind != GeometryKind::kPolygon || count > 0)) Put(out, count);
    const size_t at = out.size();
    out.resize(at + feature.coords.size() * sizeof(double));
    std::memcpy(out.data() + at, feature.coords.data(), feature.coords.size() * sizeof(double));
}

// The rows of a layer's rtree tables, written as the packing gives them.
class RtreeRows : public RtreeTables {
  public:
    RtreeRows(const Connection& db, const std::string& rtree, const std::string& what)
        : db_(db),
          what_(what),
          node_(db.Prepare("INSERT INTO " + Quoted(rtree + "_node") + " VALUES (?, ?)", what)),
          parent_(db.Prepare("INSERT INTO " + Quoted(rtree + "_parent") + " VALUES (?, ?)", what)),
          rowid_(db, "INSERT INTO " + Quoted(rtree + "_rowid") + " VALUES ", 2, what) {}

    void Node(int64_t nodeno, std::span<const unsigned char> data) override {
        sqlite3_bind_int64(node_.get(), 1, nodeno);
        sqlite3_bind_blob(node_.get(), 2, data.data(), static_cast<int>(data.size()),
                          SQLITE_STATIC);
        Run(node_.get());
    }
    void Parent(int64_t nodeno, int64_t parent) override {
        sqlite3_bind_int64(parent_.get(), 1, nodeno);
        sqlite3_bind_int64(parent_.get(), 2, parent);
        Run(parent_.get());
    }
    void Rowid(int64_t rowid, int64_t nodeno) override {
        rowid_.Integer(rowid);
        rowid_.Integer(nodeno);
        rowid_.EndRow();
    }
    // Inserts the rowids not yet inserted.
    void Finish() { rowid_.Flush(); }

  private:
    void Run(sqlite3_stmt* statement) {
        db_.Step(statement, what_);
        sqlite3_reset(statement);
    }

    const Connection& db_;
    std::string what_;
    Statement node_, parent_;
    BatchedInsert rowid_;
};

void FillLayer(const Connection& db, const LayerFeatures& layer) {
    const LayerSpec& spec = layer.Spec();
    const std::string table = spec.name;
    const std::string what = "cannot fill layer \"" + table + "\"";

    // The geometry column and the srs_id GDAL gave the layer, and its primary key.
    std::string geometry_column;
    int32_t srs_id = 0;
    {
        Statement query = db.Prepare(
            "SELECT column_name, srs_id FROM gpkg_geometry_columns WHERE table_name = ?", what);
        BindText(query.get(), 1, table);
        if (!db.Step(query.get(), what)) throw SqliteFailure{what + ": it has no geometry column"};
        geometry_column = ColumnText(query.get(), 0);
        srs_id = sqlite3_column_int(query.get(), 1);
    }
    std::string fid_column;
    {
        Statement query = db.Prepare("SELECT name FROM pragma_table_info(?) WHERE pk = 1", what);
        BindText(query.get(), 1, table);
        if (!db.Step(query.get(), what)) throw SqliteFailure{what + ": it has no primary key"};
        fid_column = ColumnText(query.get(), 0);
    }

    // The triggers on the table, to be created again once the rows are in.
    std::vector<std::pair<std::string, std::string>> triggers;
    {
        Statement query = db.Prepare(
            "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ? "
            "ORDER BY rowid",
            what);
        BindText(query.get(), 1, table);
        while (db.Step(query.get(), what)) {
            triggers.emplace_back(ColumnText(query.get(), 0), ColumnText(query.get(), 1));
        }
    }
    for (const auto& trigger : triggers) {
        db.Execute("DROP TRIGGER " + Quoted(trigger.first), what);
    }

    // The rows, in feature order.
    std::string head =
        "INSERT INTO " + Quoted(table) + " (" + Quoted(fid_column) + ", " + Quoted(geometry_column);
    for (const FieldSpec& field : spec.fields) head += ", " + Quoted(field.name);
    head += ") VALUES ";
    const int64_t count = layer.Count();
    BatchedInsert insert(db, head, 2 + static_cast<int>(spec.fields.size()), what);
    const int dims = spec.has_z ? 3 : 2;
    Feature feature;
    std::vector<unsigned char> blob;
    Extent extent;
    for (int64_t i = 0; i < count; ++i) {
        layer.Get(i, feature);
        EncodeGeometry(spec, feature, srs_id, blob);
        for (size_t k = 0; k + 1 < feature.coords.size(); k += dims) {
            extent.Add(feature.coords[k], feature.coords[k + 1]);
        }
        insert.Integer(i + 1);
        insert.Blob(blob);
        for (size_t k = 0; k < spec.fields.size(); ++k) {
            const Feature::Value& value = feature.values[k];
            switch (spec.fields[k].type) {
                case FieldType::kReal:
                    insert.Real(value.real);
                    break;
                case FieldType::kInteger:
                    insert.Integer(value.integer);
                    break;
                case FieldType::kString:
                    insert.Text(value.text);
                    break;
            }
        }
        insert.EndRow();
    }
    insert.Flush();

    // The spatial index, packed from the same boxes the rows' geometries have.
    const std::string rtree = "rtree_" + table + "_" + geometry_column;
    int node_size = 0;
    {
        Statement query = db.Prepare(
            "SELECT length(data) FROM " + Quoted(rtree + "_node") + " WHERE nodeno = 1", what);
        if (!db.Step(query.get(), what)) throw SqliteFailure{what + ": its index has no root"};
        node_size = sqlite3_column_int(query.get(), 0);
    }
    for (const char* suffix : {"_node", "_parent", "_rowid"}) {
        db.Execute("DELETE FROM " + Quoted(rtree + suffix), what);
    }
    RtreeRows rows(db, rtree, what);
    PackRtree(
        count, node_size,
        [&layer, &feature](int64_t i, RtreeBox& box) {
            double b[4];
            if (!layer.Box(i, feature, b)) return false;
            box = RtreeBoxOf(b[0], b[1], b[2], b[3]);
            return true;
        },
        rows);
    rows.Finish();

    for (const auto& trigger : triggers) db.Execute(trigger.second, what);

    Statement contents =
        db.Prepare("UPDATE gpkg_ogr_contents SET feature_count = ? WHERE table_name = ?", what);
    sqlite3_bind_int64(contents.get(), 1, count);
    BindText(contents.get(), 2, table);
    db.Step(contents.get(), what);
    if (extent.any) {
        // As GDAL writes the extent: as text through SQLite's own formatting, which gives 16
        // digits of the 18 asked for, so that the contents hold GDAL's very numbers.
        std::unique_ptr<char, decltype(&sqlite3_free)> bounds(
            sqlite3_mprintf("UPDATE gpkg_contents SET min_x = %.18g, min_y = %.18g, "
                            "max_x = %.18g, max_y = %.18g WHERE table_name = '%q'",
                            extent.min_x, extent.min_y, extent.max_x, extent.max_y, table.c_str()),
            &sqlite3_free);
        if (!bounds) throw SqliteFailure{what + ": out of memory"};
        db.Execute(bounds.get(), what);
    }
}

}  // namespace

void FillGeoPackage(const std::string& path, const std::vector<const LayerFeatures*>& layers,
                    bool undefined_cartesian) {
    Connection db(path);
    const std::string what = "cannot fill \"" + path + "\"";
    // The rtree's tables are written directly, which a defensive connection refuses.
    sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_DEFENSIVE, 0, static_cast<int*>(nullptr));
    db.Execute("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN", what);
    for (const LayerFeatures* layer : layers) {
        if (layer->Count() > 0) FillLayer(db, *layer);
    }
    if (undefined_cartesian) {
        db.Execute(
            "UPDATE gpkg_geometry_columns SET srs_id = -1; UPDATE gpkg_contents SET srs_id = -1",
            "cannot mark the layers' reference as undefined");
    }
    db.Execute("COMMIT", what);
    db.Close();
}

}  // namespace morvex::gis

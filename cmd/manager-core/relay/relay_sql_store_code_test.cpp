// What the server calls on its own behalf for a statement's types and operators, through the
// real job path against the real PostgreSQL test server: an extension's types are read, compared,
// sorted, grouped and joined as the server's own, and nothing of the store's own classes runs.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <span>
#include <string>
#include <utility>

#include "cmd/manager-core/relay/relay_jobs.h"
#include "cmd/manager-core/relay/relay_test_support.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {
namespace {

// A database of its own for each test, made by the superuser, with the extensions a store on
// PostgreSQL keeps (citext standing in for 1C's mvarchar) and the store's goods in them, read by
// the relay's ordinary role.
class StoreTypes : public testing::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    if (pg_.superuser.user.empty()) GTEST_SKIP() << "the test server has no superuser login";
    database_ = fmt::format("relay_store_types_{}", ::getpid());
    superuser("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)", pg_.database);
    superuser("CREATE DATABASE " + database_, pg_.database);
    superuser(R"(
      CREATE EXTENSION citext; CREATE EXTENSION hstore; CREATE EXTENSION dblink;
      CREATE TABLE goods (id int, name citext, tags hstore);
      INSERT INTO goods VALUES (1, 'Tea', 'a=>1'), (2, 'coffee', 'a=>1'), (3, 'TEA', 'b=>2');
      CREATE TABLE stock (name citext, qty int);
      INSERT INTO stock VALUES ('tea', 5), ('Coffee', 7);
      ANALYZE goods;
      -- The store's enum with default btree and hash classes of its own, whose functions fail
      -- when anything calls them; a row type with a field of it.
      CREATE TYPE mood AS ENUM ('a', 'b');
      CREATE FUNCTION mood_cmp(mood, mood) RETURNS int LANGUAGE plpgsql IMMUTABLE
        AS $$ BEGIN RAISE EXCEPTION 'the store''s cmp ran'; END $$;
      CREATE FUNCTION mood_eq(mood, mood) RETURNS boolean LANGUAGE plpgsql IMMUTABLE
        AS $$ BEGIN RAISE EXCEPTION 'the store''s eq ran'; END $$;
      CREATE FUNCTION mood_lt(mood, mood) RETURNS boolean LANGUAGE plpgsql IMMUTABLE
        AS $$ BEGIN RAISE EXCEPTION 'the store''s lt ran'; END $$;
      CREATE FUNCTION mood_hash(mood) RETURNS int LANGUAGE plpgsql IMMUTABLE
        AS $$ BEGIN RAISE EXCEPTION 'the store''s hash ran'; END $$;
      CREATE OPERATOR = (LEFTARG = mood, RIGHTARG = mood, FUNCTION = mood_eq, HASHES, MERGES);
      CREATE OPERATOR < (LEFTARG = mood, RIGHTARG = mood, FUNCTION = mood_lt);
      CREATE OPERATOR CLASS mood_ops DEFAULT FOR TYPE mood USING btree
        AS OPERATOR 1 <, OPERATOR 3 =, FUNCTION 1 mood_cmp(mood, mood);
      CREATE OPERATOR CLASS mood_hash_ops DEFAULT FOR TYPE mood USING hash
        AS OPERATOR 1 =, FUNCTION 1 mood_hash(mood);
      CREATE TYPE pair AS (m mood, n int);
      CREATE TABLE moods (id int, m mood, p pair);
      INSERT INTO moods VALUES (1, 'a', ROW('a', 1)), (2, 'b', ROW('b', 2));
      -- An enum of the store's without classes of its own: PostgreSQL's compare it.
      CREATE TYPE plain AS ENUM ('x', 'y');
      CREATE TABLE plains (id int, v plain);
      INSERT INTO plains VALUES (1, 'y'), (2, 'x');
      GRANT SELECT ON ALL TABLES IN SCHEMA public TO PUBLIC;)");
    useDatabase("pg", database_);
  }
  void TearDown() override {
    if (!database_.empty()) {
      superuser("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)", pg_.database);
    }
    RelayTest::TearDown();
  }

  void superuser(const std::string& sql, const std::string& database = {}) {
    Result<pgwire::Conn> conn = pgwire::DialPG({.Host = pg_.host,
                                                .Port = pg_.port,
                                                .Database = database.empty() ? database_ : database,
                                                .User = pg_.superuser.user,
                                                .Password = pg_.superuser.password,
                                                .Timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(conn) << conn.error().message;
    Result<std::vector<pgwire::Row>> done = conn->QueryRows(sql, 0);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // Each statement as a job with no arguments: its rows as JSON, or "error " and the error.
  void expectOutcomes(std::span<const std::pair<std::string, std::string>> cases) {
    for (const auto& [sql, expected] : cases) {
      const Result<json::Array> rows =
          runRelayJob(context(), {.id = "job-1",
                                  .type = "pg_query",
                                  .protocol = "pg_query_v1",
                                  .payload = json::Value::object({{"sql", sql}})});
      EXPECT_EQ(rows ? json::write(json::Value(*rows)) : "error " + rows.error().message, expected)
          << sql;
    }
  }
  void expectRefused(std::span<const std::string> statements) {
    for (const std::string& sql : statements) {
      expectOutcomes(std::array{std::pair{sql, std::string("error relay_read_only_violation")}});
    }
  }

  // A btree class of the store's, store_<type>_ops, over PostgreSQL's operators on `type`, whose
  // compare function works while indexes are built and fails in the job's read-only
  // transaction.
  static std::string storeClass(std::string_view type, std::string_view cmp) {
    return fmt::format(R"(
      CREATE FUNCTION store_{0}_cmp({0}, {0}) RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$
      BEGIN
        IF pg_catalog.current_setting('transaction_read_only') = 'on' THEN
          RAISE EXCEPTION 'the store''s {0} cmp ran';
        END IF;
        RETURN pg_catalog.{1}($1, $2);
      END $$;
      CREATE OPERATOR CLASS store_{0}_ops FOR TYPE {0} USING btree AS OPERATOR 1 <,
        OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
        FUNCTION 1 store_{0}_cmp({0}, {0});)",
                       type, cmp);
  }

  std::string database_;
};

TEST_F(StoreTypes, AnExtensionsTypesAreReadComparedSortedGroupedAndJoined) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT name FROM goods WHERE name = 'tea' ORDER BY id",
       R"([{"name":"Tea"},{"name":"TEA"}])"},
      {"SELECT id FROM goods WHERE name IN ('COFFEE', 'milk') AND name <> 'x'", R"([{"id":2}])"},
      {"SELECT lower(name) AS k, count(*) AS n FROM goods GROUP BY name ORDER BY 1",
       R"([{"k":"coffee","n":1},{"k":"tea","n":2}])"},
      {"SELECT DISTINCT upper(name) AS k FROM goods ORDER BY 1", R"([{"k":"COFFEE"},{"k":"TEA"}])"},
      {"SELECT g.id, s.qty FROM goods g JOIN stock s ON s.name = g.name ORDER BY g.id",
       R"([{"id":1,"qty":5},{"id":2,"qty":7},{"id":3,"qty":5}])"},
      {"SELECT g.id FROM goods g WHERE g.name IN (SELECT s.name FROM stock s WHERE s.qty > 6)",
       R"([{"id":2}])"},
      {"SELECT id, rank() OVER (ORDER BY name, id) AS r FROM goods ORDER BY id",
       R"([{"id":1,"r":2},{"id":2,"r":1},{"id":3,"r":3}])"},
      {"SELECT tags, tags -> 'a' AS a FROM goods WHERE id = 1",
       R"([{"tags":"\"a\"=\u003e\"1\"","a":"1"}])"},
      // The extension's own cast to JSON, which to_json calls for it.
      {"SELECT to_json(tags)::text AS j FROM goods WHERE id = 3", R"([{"j":"{\"b\": \"2\"}"}])"},
      // The extension's own min and max of its type, as PostgreSQL's are of its types.
      {"SELECT min(name) AS lo, max(name) AS hi FROM goods WHERE id < 3",
       R"([{"lo":"coffee","hi":"Tea"}])"},
  };
  expectOutcomes(cases);

  const std::string refused[] = {
      // An extension's functions called by name are held against the list as any other.
      "SELECT akeys(tags) FROM goods",
      "SELECT regexp_replace(name, 't', 'x') FROM goods",
      "SELECT dblink_connect('host=127.0.0.1')",
      "SELECT dblink_exec('host=127.0.0.1', 'SELECT 1')",
      // A cast the statement writes by a function of the extension's.
      "SELECT ARRAY['a', '1']::hstore",
  };
  expectRefused(refused);
}

// Only an extension's own min and max of its own type run as PostgreSQL's do: not the store's,
// nor one of the extension's on another type, nor one whose functions are the store's.
TEST_F(StoreTypes, OnlyAnExtensionsOwnMinAndMaxOfItsTypeRun) {
  superuser(R"(
    CREATE SCHEMA store;
    CREATE AGGREGATE store.max(citext) (SFUNC = citext_larger, STYPE = citext);
    CREATE AGGREGATE store.min(text) (SFUNC = text_smaller, STYPE = text);
    ALTER EXTENSION citext ADD AGGREGATE store.min(text);
    CREATE FUNCTION store.smaller(citext, citext) RETURNS citext LANGUAGE sql IMMUTABLE
      AS $$ SELECT citext_smaller($1, $2) $$;
    CREATE AGGREGATE store.min(citext) (SFUNC = store.smaller, STYPE = citext);
    ALTER EXTENSION citext ADD AGGREGATE store.min(citext);
    GRANT USAGE ON SCHEMA store TO PUBLIC;)");
  const std::string refused[] = {
      "SELECT store.max(name) FROM goods",
      "SELECT store.min(name::text) FROM goods",
      "SELECT store.min(name) FROM goods",
  };
  expectRefused(refused);
}

// What an extension brings for its own types is the server's; what it brings for other types is
// not. (The members are added by hand, as an extension's script would make them.)
TEST_F(StoreTypes, AnExtensionsImplicitCastsRunAndItsOperatorsOnOtherTypesDoNot) {
  superuser(R"(
    CREATE FUNCTION citext_length(citext) RETURNS int LANGUAGE sql IMMUTABLE
      AS $$ SELECT pg_catalog.length($1::text) $$;
    CREATE CAST (citext AS int) WITH FUNCTION citext_length(citext) AS IMPLICIT;
    CREATE OPERATOR ### (LEFTARG = int, RIGHTARG = int, FUNCTION = int4pl);
    ALTER EXTENSION citext ADD FUNCTION citext_length(citext);
    ALTER EXTENSION citext ADD CAST (citext AS int);
    ALTER EXTENSION citext ADD OPERATOR ### (int, int);
    -- The same cast of the store's own, from the extension's other type.
    CREATE FUNCTION tags_count(hstore) RETURNS int LANGUAGE sql IMMUTABLE
      AS $$ SELECT 1 $$;
    CREATE CAST (hstore AS int) WITH FUNCTION tags_count(hstore) AS IMPLICIT;)");
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT abs(name) AS n FROM goods WHERE id = 2", R"([{"n":6}])"},
      {"SELECT 1 ### 2 AS s", "error relay_read_only_violation"},
      {"SELECT abs(tags) AS n FROM goods WHERE id = 2", "error relay_read_only_violation"},
  };
  expectOutcomes(cases);
}

// A class of the store's over an extension's type: by the extension's own comparison function it
// compares as the extension's classes do; by a function of the store's, or by one of the
// extension's that none of its classes compares with, it is the store's code.
TEST_F(StoreTypes, AStoreClassOverAnExtensionsTypeRunsOnlyByTheExtensionsComparisons) {
  superuser(R"(
    CREATE OPERATOR CLASS store_citext_ops FOR TYPE citext USING btree AS OPERATOR 1 <,
      OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
      FUNCTION 1 citext_cmp(citext, citext);)");
  const std::pair<std::string, std::string> kept[] = {
      {"SELECT id FROM goods WHERE name = 'COFFEE'", R"([{"id":2}])"},
  };
  expectOutcomes(kept);

  superuser(R"(
    CREATE FUNCTION store_citext_cmp(citext, citext) RETURNS int LANGUAGE sql IMMUTABLE
      AS $$ SELECT pg_catalog.bttextcmp(pg_catalog.lower($1::text), pg_catalog.lower($2::text)) $$;
    CREATE OPERATOR CLASS store_citext_cmp_ops FOR TYPE citext USING btree AS OPERATOR 1 <,
      OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
      FUNCTION 1 store_citext_cmp(citext, citext);)");
  const std::string refused[] = {"SELECT id FROM goods WHERE name = 'COFFEE'"};
  expectRefused(refused);

  superuser(R"(
    DROP OPERATOR CLASS store_citext_cmp_ops USING btree;
    CREATE OPERATOR CLASS store_citext_strpos_ops FOR TYPE citext USING btree AS OPERATOR 1 <,
      OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >,
      FUNCTION 1 strpos(citext, citext);)");
  expectRefused(refused);
}

// The server's statistics keep a column's values as anyarray, whose real type (here an
// extension's, whose output the server would call) the tree does not show.
TEST_F(StoreTypes, AValueWhoseTypeTheTreeCannotShowIsRefused) {
  const std::string refused[] = {
      "SELECT most_common_vals FROM pg_stats WHERE tablename = 'goods' AND attname = 'tags'",
      "SELECT most_common_vals::text AS v FROM pg_stats WHERE attname = 'name'",
      "SELECT histogram_bounds FROM pg_stats WHERE tablename = 'goods'",
      "SELECT s FROM pg_stats s WHERE attname = 'tags'",
      "SELECT (SELECT s FROM pg_stats s LIMIT 1) IS NULL AS none",
  };
  expectRefused(refused);
  const std::pair<std::string, std::string> kept[] = {
      {"SELECT attname, null_frac FROM pg_stats WHERE tablename = 'goods' AND attname = 'id'",
       R"([{"attname":"id","null_frac":0}])"},
  };
  expectOutcomes(kept);
}

// Every form in which PostgreSQL's own code compares, sorts or hashes a value of the store's
// enum, its array or a row that holds it: the store's functions would run (and fail here).
TEST_F(StoreTypes, TheStoresOwnOperatorClassesRunInNoComparisonSortOrHash) {
  const std::string refused[] = {
      "SELECT GREATEST(m, 'a') FROM moods",
      "SELECT LEAST(a.m, b.m) FROM moods a, moods b",
      "SELECT ARRAY[m] = ARRAY[m] AS e FROM moods",
      "SELECT ARRAY[m] < ARRAY['b'::mood] AS l FROM moods",
      "SELECT ARRAY[m] IS DISTINCT FROM ARRAY['a'::mood] AS d FROM moods",
      "SELECT ARRAY[m] @> ARRAY['a'::mood] AS c FROM moods",
      "SELECT max(ARRAY[m]) FROM moods",
      "SELECT array_position(ARRAY[m], 'b') FROM moods",
      "SELECT array_remove(ARRAY[m], 'b') FROM moods",
      "SELECT a.id FROM moods a JOIN moods b ON ARRAY[a.m] = ARRAY[b.m]",
      "SELECT id FROM moods ORDER BY ARRAY[m]",
      "SELECT rank() OVER (ORDER BY ARRAY[m]) FROM moods",
      "SELECT mode() WITHIN GROUP (ORDER BY ARRAY[m]) FROM moods",
      "SELECT count(DISTINCT ARRAY[m]) FROM moods",
      "SELECT DISTINCT ARRAY[m] FROM moods",
      "SELECT ARRAY[m] FROM moods GROUP BY ARRAY[m]",
      "SELECT ARRAY[m] FROM moods UNION SELECT ARRAY[m] FROM moods",
      "SELECT ARRAY[m] FROM moods INTERSECT SELECT ARRAY[m] FROM moods",
      "SELECT id FROM moods WHERE ARRAY[m] IN (SELECT ARRAY[m] FROM moods)",
      "SELECT DISTINCT p FROM moods",
      "SELECT p FROM moods GROUP BY p",
      "SELECT p FROM moods UNION SELECT p FROM moods",
      "SELECT id FROM moods WHERE p IN (SELECT p FROM moods)",
      "SELECT x = x AS same FROM moods x",
      "SELECT p = p AS same FROM moods",
      "SELECT id FROM moods ORDER BY p",
      // The store's operators themselves.
      "SELECT id FROM moods ORDER BY m",
      "SELECT id FROM moods WHERE m IN ('a', 'b')",
  };
  expectRefused(refused);

  // An enum of the store's without classes of its own is compared by PostgreSQL's.
  const std::pair<std::string, std::string> kept[] = {
      {"SELECT v::text AS v FROM plains ORDER BY v", R"([{"v":"x"},{"v":"y"}])"},
      {"SELECT GREATEST(v, 'x')::text AS g FROM plains ORDER BY id", R"([{"g":"y"},{"g":"x"}])"},
      {"SELECT DISTINCT ARRAY[v]::text AS a FROM plains ORDER BY 1",
       R"([{"a":"{x}"},{"a":"{y}"}])"},
  };
  expectOutcomes(kept);
}

// A class of the store's over PostgreSQL's own operators: an index scan by it calls the store's
// function wherever the statement uses one of those operators.
TEST_F(StoreTypes, AStoreClassOverPostgreSQLsOperatorsIsReachedThroughThem) {
  superuser(storeClass("int", "btint4cmp"));
  superuser(R"(
    CREATE TABLE numbers AS SELECT g AS n FROM generate_series(1, 20000) g;
    CREATE INDEX numbers_n ON numbers (n store_int_ops);
    ANALYZE numbers;
    GRANT SELECT ON numbers TO PUBLIC;)");
  const std::string refused[] = {
      "SELECT n FROM numbers WHERE n = 5",
      "SELECT n FROM numbers WHERE n IN (5, 6)",
  };
  expectRefused(refused);
}

// The conditions that the planner derives from a statement's own (a range for a prefix, an
// equality for a pattern without wildcards) are built from an index's own family, which the
// statement never names: an index of a class of the store's on a table the statement reads,
// its partitions, its inheritance children or the tables its views read is the store's code.
TEST_F(StoreTypes, AnIndexOfAStoreClassIsReachedThroughTheConditionsThePlannerDerives) {
  // Prefix conditions need an index in the "C" collation, a pattern without wildcards takes one
  // in any collation.
  superuser(storeClass("text", "bttextcmp"));
  superuser(R"(
    CREATE TABLE items AS SELECT g AS id, 'n' || pg_catalog.lpad(g::text, 6, '0') AS name
      FROM generate_series(1, 20000) g;
    CREATE INDEX items_name ON items (name COLLATE "C" store_text_ops);
    CREATE TABLE labels AS SELECT * FROM items;
    CREATE INDEX labels_name ON labels (name store_text_ops);
    CREATE TABLE parted (id int, name text) PARTITION BY RANGE (id);
    CREATE TABLE parted_low PARTITION OF parted FOR VALUES FROM (0) TO (100000);
    INSERT INTO parted SELECT * FROM items;
    CREATE INDEX parted_low_name ON parted_low (name COLLATE "C" store_text_ops);
    CREATE TABLE parent (id int, name text);
    CREATE TABLE child () INHERITS (parent);
    INSERT INTO child SELECT * FROM items;
    CREATE INDEX child_name ON child (name COLLATE "C" store_text_ops);
    CREATE VIEW items_view AS SELECT id, name FROM items;
    -- The same rows under PostgreSQL's own class.
    CREATE TABLE plain_items AS SELECT * FROM items;
    CREATE INDEX plain_items_name ON plain_items (name COLLATE "C");
    ANALYZE items, labels, parted, parent, child, plain_items;
    GRANT SELECT ON ALL TABLES IN SCHEMA public TO PUBLIC;)");
  // Each condition, and how many rows it finds.
  const std::pair<std::string, int> conditions[] = {
      {"name LIKE 'n00012%'", 10},         {"name ~ '^n00012'", 10},
      {"name SIMILAR TO 'n00012%'", 10},   {"name ^@ 'n00012'", 10},
      {"starts_with(name, 'n00012')", 10}, {"name LIKE 'n000120'", 1},
  };
  for (const auto& [condition, rows] : conditions) {
    for (const std::string_view table : {"items", "parted", "parent", "items_view"}) {
      expectRefused(std::array{fmt::format("SELECT id FROM {} WHERE {}", table, condition)});
    }
    expectOutcomes(std::array{
        std::pair{fmt::format("SELECT count(*) AS n FROM plain_items WHERE {}", condition),
                  fmt::format(R"([{{"n":{}}}])", rows)}});
  }
  expectRefused(std::array{std::string("SELECT id FROM labels WHERE name LIKE 'n000120'")});
}

// A common extension's classes, with or without an index of them, leave ordinary reads as
// they are: its operators on PostgreSQL's types that a statement does not apply never run, and
// its classes' functions are its own.
TEST_F(StoreTypes, CommonExtensionsLeaveOrdinaryReadsAsTheyAre) {
  superuser(R"(
    CREATE TABLE products AS SELECT g AS id, 'item' || g AS name FROM generate_series(1, 5) g;
    CREATE TABLE prices AS SELECT 'item' || g AS name, g * 10 AS price
      FROM generate_series(1, 3) g;
    GRANT SELECT ON ALL TABLES IN SCHEMA public TO PUBLIC;
    CREATE EXTENSION pg_trgm; CREATE EXTENSION btree_gist; CREATE EXTENSION btree_gin;
    CREATE EXTENSION unaccent; CREATE EXTENSION fuzzystrmatch;)");
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT id FROM products WHERE name = 'item3'", R"([{"id":3}])"},
      {"SELECT id FROM products WHERE name LIKE 'item1%'", R"([{"id":1}])"},
      {"SELECT id FROM products WHERE name ILIKE 'ITEM2'", R"([{"id":2}])"},
      {"SELECT id FROM products WHERE name ~ '^item4'", R"([{"id":4}])"},
      {"SELECT name FROM products ORDER BY name LIMIT 2", R"([{"name":"item1"},{"name":"item2"}])"},
      {"SELECT count(DISTINCT name) AS n FROM products", R"([{"n":5}])"},
      {"SELECT p.id, c.price FROM products p JOIN prices c ON c.name = p.name ORDER BY p.id",
       R"([{"id":1,"price":10},{"id":2,"price":20},{"id":3,"price":30}])"},
      {"SELECT id FROM products WHERE id = 3", R"([{"id":3}])"},
      {"SELECT id FROM products WHERE id < 4 ORDER BY id", R"([{"id":1},{"id":2},{"id":3}])"},
      {"SELECT id FROM products WHERE id IN (1, 2) ORDER BY id", R"([{"id":1},{"id":2}])"},
  };
  expectOutcomes(cases);
  // Indexes of the extensions' classes on the table read.
  superuser(R"(
    CREATE INDEX products_trgm ON products USING gin (name gin_trgm_ops);
    CREATE INDEX products_trgm_gist ON products USING gist (name gist_trgm_ops);
    CREATE INDEX products_gist ON products USING gist (id, name);
    CREATE INDEX products_gin ON products USING gin (id);)");
  expectOutcomes(cases);
}

}  // namespace
}  // namespace scanlume::managercore

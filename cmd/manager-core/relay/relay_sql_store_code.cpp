#include "cmd/manager-core/relay/relay_sql_store_code.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {
namespace {

// Pseudo-types whose values show their real types in the tree (the fields of a row, and of the
// rows of a recursive query's cycle path), or are never a statement's output: any other
// (anyarray, anyelement and their kin) hides the type whose output and comparisons run.
constexpr std::string_view kShownPseudoTypes =
    "('pg_catalog.record'::pg_catalog.regtype, 'pg_catalog.record[]'::pg_catalog.regtype,"
    " 'pg_catalog.unknown'::pg_catalog.regtype,"
    " 'pg_catalog.void'::pg_catalog.regtype, 'pg_catalog.internal'::pg_catalog.regtype,"
    " 'pg_catalog.cstring'::pg_catalog.regtype)";

// $1 the tables a statement reads: the operator families of the indexes on them, on their
// partitions and inheritance children, and on the tables their views read (the planner plans
// them all). Asked apart from the questions below, whose plans it would make look costly
// enough to the server's planner to compile them (JIT) for every job.
constexpr std::string_view kIndexFamilies = R"(
WITH RECURSIVE relations(r) AS (
  SELECT pg_catalog.unnest($1::pg_catalog.oid[])
  UNION
  SELECT x.r FROM relations s CROSS JOIN LATERAL (
    SELECT i.inhrelid FROM pg_catalog.pg_inherits i WHERE i.inhparent = s.r
    UNION ALL
    SELECT d.refobjid FROM pg_catalog.pg_rewrite w JOIN pg_catalog.pg_depend d
      ON d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND d.objid = w.oid
      AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass
    WHERE w.ev_class = s.r) x(r))
SELECT COALESCE((SELECT pg_catalog.array_agg(DISTINCT c.opcfamily) FROM relations s
  JOIN pg_catalog.pg_index i ON i.indrelid = s.r
  JOIN pg_catalog.pg_opclass c ON c.oid = ANY (i.indclass::pg_catalog.oid[])), '{}') AS families)";

// For a statement of initdb's objects alone: $1 its operators, $2 its types, $3 the first id of
// an object that is not initdb's. False when no later operator family holds one of its
// operators, no later default class is one of its types' (or their elements'), and none of its
// types is a row, a domain or a pseudo-type that hides its value's type: then the full question
// below has nothing to find.
const std::string kMaybeReachesStoreCode = std::string(R"(
WITH types AS (
  SELECT t.oid, t.typtype FROM pg_catalog.pg_type t WHERE t.oid = ANY ($2::pg_catalog.oid[])
  UNION
  SELECT e.oid, e.typtype FROM pg_catalog.pg_type t JOIN pg_catalog.pg_type e ON e.oid = t.typelem
  WHERE t.oid = ANY ($2::pg_catalog.oid[]) AND t.typcategory = 'A')
SELECT EXISTS (SELECT FROM pg_catalog.pg_amop a
    WHERE a.amopopr = ANY ($1::pg_catalog.oid[]) AND a.amopfamily >= $3::pg_catalog.oid)
  OR EXISTS (SELECT FROM types s JOIN pg_catalog.pg_opclass c ON c.opcintype = s.oid
    WHERE c.oid >= $3::pg_catalog.oid)
  OR EXISTS (SELECT FROM types s WHERE s.typtype IN ('c', 'd')
    OR (s.typtype = 'p' AND s.oid NOT IN )") +
                                           std::string(kShownPseudoTypes) + R"()) AS maybe)";

// The question below, in parts: the parts about JSON and about casts only where the statement
// has them. $1 the types of the values the statement makes, $2 of those it reads, $3 its
// operators, $4 the functions the server calls for it on its own behalf that are not initdb's,
// $5 the first id of an object that is not initdb's, $6 the families of the indexes on the
// tables it reads, $7 the functions of its casts that are not initdb's. Types are followed into their columns, elements and base types. A row of "claims"
// names an object not initdb's that something the statement reaches brings to run (a), and the
// object (b, or b2 or b3 in its place) of whose extension it must be a member to count as the
// server's: an operator of one of its operand types' or of its family's, a function of the
// operator, operator family or type it serves. The catalogs are read by their indexes, a row at a time: a fresh
// session pays for every page and every plan node it touches.
constexpr std::string_view kStoreCodeReached = R"(
WITH RECURSIVE types(o, made) AS (
  SELECT m.o, m.made FROM (
    SELECT pg_catalog.unnest($1::pg_catalog.oid[]) AS o, true AS made
    UNION ALL SELECT pg_catalog.unnest($2::pg_catalog.oid[]), false) m
  UNION
  SELECT part.o, s.made FROM types s
  CROSS JOIN LATERAL (SELECT t.* FROM pg_catalog.pg_type t WHERE t.oid = s.o OFFSET 0) t
  CROSS JOIN LATERAL (
    SELECT a.atttypid FROM pg_catalog.pg_attribute a
    WHERE t.typtype = 'c' AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
    UNION ALL SELECT t.typelem WHERE t.typcategory = 'A' AND t.typelem <> '0'::pg_catalog.oid
    UNION ALL SELECT t.typbasetype WHERE t.typtype = 'd') part(o)),
-- The families by which the server compares, sorts and hashes: those that hold an operator the
-- statement uses (its index scans, merge joins and hashes), the default btree (403) and hash
-- (405) classes of its types (PostgreSQL's comparisons of arrays and rows, GREATEST and LEAST),
-- and those of the indexes of the tables it reads (from which the planner derives conditions
-- of its own: a range for LIKE 'x%', an equality for LIKE 'x', and peeks into the index for
-- its estimates).
families(f) AS (
  SELECT a.amopfamily FROM pg_catalog.pg_amop a WHERE a.amopopr = ANY ($3::pg_catalog.oid[])
  UNION
  SELECT c.opcfamily FROM pg_catalog.pg_opclass c
  WHERE c.opcintype IN (SELECT s.o FROM types s) AND c.opcdefault
    AND c.opcmethod IN ('403'::pg_catalog.oid, '405'::pg_catalog.oid)
  UNION
  SELECT pg_catalog.unnest($6::pg_catalog.oid[])),
-- The statement's operators ("asked") and those of the families that are not initdb's (one of
-- initdb's keeps the function it was made with: ALTER OPERATOR cannot change it), with the
-- family: the planner takes a btree family's own operators for the conditions, sorts and
-- equalities it derives.
operators(o, asked, f) AS (
  SELECT u.o, true, '0'::pg_catalog.oid FROM pg_catalog.unnest($3::pg_catalog.oid[]) u(o)
  UNION SELECT a.amopopr, false, y.f FROM families y CROSS JOIN LATERAL (
    SELECT a.amopopr FROM pg_catalog.pg_amop a
    WHERE a.amopfamily = y.f AND a.amopopr >= $5::pg_catalog.oid OFFSET 0) a),
claims(a_cls, a, b_cls, b, b2_cls, b2, b3_cls, b3) AS (
  -- An operator of the statement's that is not initdb's, or one of a family whose function is
  -- not (a member of the family's extension is the extension's, whatever types it works on:
  -- an extension's index class brings operators on PostgreSQL's types); the functions of the
  -- statement's operators, and the function of a family's operator.
  SELECT c.a_cls, c.a, c.b_cls, c.b, c.b_cls, c.b2,
    'pg_catalog.pg_opfamily'::pg_catalog.regclass::pg_catalog.oid, u.f FROM operators u
  LEFT JOIN LATERAL (
    SELECT r.* FROM pg_catalog.pg_operator r WHERE r.oid = u.o OFFSET 0) r ON true
  CROSS JOIN LATERAL (VALUES
    ('pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid, u.o,
     'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid, r.oprleft, r.oprright,
     u.o >= $5::pg_catalog.oid AND (u.asked OR r.oprcode >= $5::pg_catalog.oid)),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, r.oprcode,
     'pg_catalog.pg_operator'::pg_catalog.regclass, u.o, u.o, r.oprcode >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, r.oprrest,
     'pg_catalog.pg_operator'::pg_catalog.regclass, u.o, u.o,
     u.asked AND r.oprrest >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, r.oprjoin,
     'pg_catalog.pg_operator'::pg_catalog.regclass, u.o, u.o,
     u.asked AND r.oprjoin >= $5::pg_catalog.oid)
  ) c(a_cls, a, b_cls, b, b2, asked)
  -- An operator that is missing (a null) is asked about, and is of no extension.
  WHERE c.asked IS NOT FALSE
  UNION ALL
  -- The support functions of the families: the family's extension's, or one that an
  -- extension's own family has as its support function too (a class of the store's may compare
  -- an extension's type by the extension's functions, and by no other of them).
  SELECT 'pg_catalog.pg_proc'::pg_catalog.regclass, p.amproc,
    'pg_catalog.pg_opfamily'::pg_catalog.regclass, y.f,
    'pg_catalog.pg_opfamily'::pg_catalog.regclass, (
      SELECT o.amprocfamily FROM pg_catalog.pg_amproc o JOIN pg_catalog.pg_depend d
        ON d.classid = 'pg_catalog.pg_opfamily'::pg_catalog.regclass
        AND d.objid = o.amprocfamily AND d.objsubid = 0
      WHERE o.amproc = p.amproc AND d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass
        AND d.deptype = 'e' LIMIT 1),
    'pg_catalog.pg_opfamily'::pg_catalog.regclass, y.f
  FROM families y CROSS JOIN LATERAL (
    SELECT p.amproc FROM pg_catalog.pg_amproc p
    WHERE p.amprocfamily = y.f AND p.amproc >= $5::pg_catalog.oid OFFSET 0) p
  UNION ALL
  -- A type of the store's other than a row, an enum, an array or a domain is an extension's or
  -- is refused; the functions that read and write a type are its extension's.
  SELECT c.a_cls, c.a, c.b_cls, c.b, c.b_cls, c.b, c.b_cls, c.b
  FROM (SELECT DISTINCT s.o FROM types s) s
  CROSS JOIN LATERAL (SELECT t.* FROM pg_catalog.pg_type t WHERE t.oid = s.o OFFSET 0) t
  CROSS JOIN LATERAL (VALUES
    ('pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid, t.oid,
     'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid, t.oid,
     t.oid >= $5::pg_catalog.oid AND NOT (t.typtype IN ('c', 'e', 'd')
       OR (t.typcategory = 'A' AND t.typelem <> '0'::pg_catalog.oid))),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, t.typinput,
     'pg_catalog.pg_type'::pg_catalog.regclass, t.oid, t.typinput >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, t.typoutput,
     'pg_catalog.pg_type'::pg_catalog.regclass, t.oid, t.typoutput >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, t.typreceive,
     'pg_catalog.pg_type'::pg_catalog.regclass, t.oid, t.typreceive >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, t.typsend,
     'pg_catalog.pg_type'::pg_catalog.regclass, t.oid, t.typsend >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, t.typmodin,
     'pg_catalog.pg_type'::pg_catalog.regclass, t.oid, t.typmodin >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, t.typmodout,
     'pg_catalog.pg_type'::pg_catalog.regclass, t.oid, t.typmodout >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, t.typanalyze,
     'pg_catalog.pg_type'::pg_catalog.regclass, t.oid, t.typanalyze >= $5::pg_catalog.oid),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, t.typsubscript,
     'pg_catalog.pg_type'::pg_catalog.regclass, t.oid,
     t.typsubscript >= $5::pg_catalog.oid)
  ) c(a_cls, a, b_cls, b, asked)
  WHERE c.asked)";

// With a JSON function among the calls: a cast to JSON of a type of the store's, which the JSON
// functions call as they run, is its type's extension's, and so is its function.
constexpr std::string_view kStoreCodeReachedByJson = R"(
  UNION ALL
  SELECT c.a_cls, c.a, c.b_cls, c.b, c.b_cls, c.b, c.b_cls, c.b
  FROM (SELECT DISTINCT s.o FROM types s WHERE s.o >= $5::pg_catalog.oid) s
  JOIN pg_catalog.pg_cast k ON k.castsource = s.o
  CROSS JOIN LATERAL (VALUES
    ('pg_catalog.pg_cast'::pg_catalog.regclass::pg_catalog.oid, k.oid,
     'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid, s.o),
    ('pg_catalog.pg_proc'::pg_catalog.regclass, k.castfunc,
     'pg_catalog.pg_type'::pg_catalog.regclass, s.o)) c(a_cls, a, b_cls, b)
  WHERE k.castmethod = 'f' AND k.casttarget IN ('pg_catalog.json'::pg_catalog.regtype,
                                                'pg_catalog.jsonb'::pg_catalog.regtype))";

// Every claim holds (through pg_depend's extension membership, by its indexes), every function
// the server calls of its own that is not initdb's is one a claim names.
constexpr std::string_view kStoreCodeVerdict = R"()
SELECT
  EXISTS (SELECT FROM claims c WHERE NOT EXISTS (
    SELECT FROM pg_catalog.pg_depend x JOIN pg_catalog.pg_depend y ON y.refobjid = x.refobjid
    WHERE x.classid = c.a_cls AND x.objid = c.a AND x.objsubid = 0
      AND x.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND x.deptype = 'e'
      AND ((y.classid = c.b_cls AND y.objid = c.b) OR (y.classid = c.b2_cls AND y.objid = c.b2)
        OR (y.classid = c.b3_cls AND y.objid = c.b3))
      AND y.objsubid = 0
      AND y.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND y.deptype = 'e'))
  OR EXISTS (SELECT FROM pg_catalog.unnest($4::pg_catalog.oid[]) x(f)
    WHERE x.f >= $5::pg_catalog.oid AND NOT EXISTS (SELECT FROM claims c
      WHERE c.a_cls = 'pg_catalog.pg_proc'::pg_catalog.regclass AND c.a = x.f))
  OR EXISTS (SELECT FROM types s LEFT JOIN pg_catalog.pg_type t ON t.oid = s.o
    WHERE (t.typtype = 'p' AND t.oid NOT IN )";

// With casts that are not initdb's: each an implicit cast of an extension, by a function of the
// same extension, from or to one of its types.
constexpr std::string_view kStoreCodeCastVerdict = R"(
  OR EXISTS (SELECT FROM pg_catalog.unnest($7::pg_catalog.oid[]) x(f) WHERE NOT EXISTS (
    SELECT FROM pg_catalog.pg_cast k
    JOIN pg_catalog.pg_depend df ON df.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass
      AND df.objid = k.castfunc
    JOIN pg_catalog.pg_depend dk ON dk.classid = 'pg_catalog.pg_cast'::pg_catalog.regclass
      AND dk.objid = k.oid AND dk.refobjid = df.refobjid
    JOIN pg_catalog.pg_depend dt ON dt.classid = 'pg_catalog.pg_type'::pg_catalog.regclass
      AND dt.objid IN (k.castsource, k.casttarget) AND dt.refobjid = df.refobjid
    WHERE k.castfunc = x.f AND k.castcontext = 'i'
      AND df.objsubid = 0 AND df.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass
      AND df.deptype = 'e'
      AND dk.objsubid = 0 AND dk.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass
      AND dk.deptype = 'e'
      AND dt.objsubid = 0 AND dt.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass
      AND dt.deptype = 'e'))
  AS reaches)";

std::string storeCodeQuestion(bool json, bool casts) {
  std::string sql(kStoreCodeReached);
  if (json) sql += kStoreCodeReachedByJson;
  sql += kStoreCodeVerdict;
  // A value whose type the tree cannot show, a type that is missing, a domain with checks
  // among the values the statement makes.
  sql += kShownPseudoTypes;
  sql += R"()
    OR (s.o >= $5::pg_catalog.oid AND (t.oid IS NULL OR (s.made AND t.typtype = 'd'
      AND EXISTS (SELECT FROM pg_catalog.pg_constraint d WHERE d.contypid = s.o)))))
)";
  sql += casts ? kStoreCodeCastVerdict : "  AS reaches";
  return sql;
}

bool isStoreObject(std::uint32_t id) {
  return id >= kFirstStoreObjectId;
}

Result<bool> asked(pgwire::Conn& conn, std::string_view sql, std::span<const std::string> values,
                   std::string_view column) {
  Result<std::optional<pgwire::Row>> row = conn.QueryRowParams(sql, values);
  if (!row) return fail(row.error());
  // No answer counts as reaching: the check cannot say the statement does not.
  if (!*row) return true;
  const auto found = (*row)->find(column);
  return found == (*row)->end() || found->second != "f";
}

Result<std::vector<std::uint32_t>> indexFamilies(pgwire::Conn& conn,
                                                 const std::vector<std::uint32_t>& relations) {
  if (relations.empty()) return std::vector<std::uint32_t>{};
  const std::array<std::string, 1> values = {textArrayLiteral(relations)};
  Result<std::optional<pgwire::Row>> row = conn.QueryRowParams(kIndexFamilies, values);
  if (!row) return fail(row.error());
  if (!*row) return fail("relay check: the server named no families of the tables' indexes");
  std::unordered_set<std::uint32_t> families;
  if (Result<void> read = readIds(**row, "families", families); !read) return fail(read.error());
  return std::vector<std::uint32_t>(families.begin(), families.end());
}

}  // namespace

Result<bool> reachesStoreCode(pgwire::Conn& conn, const ServerTreeReach& reach,
                              const BuiltinCallsVerdict& calls) {
  std::vector<std::uint32_t> types = reach.madeTypes;
  types.insert(types.end(), reach.readTypes.begin(), reach.readTypes.end());
  const std::string boundary = std::to_string(kFirstStoreObjectId);
  Result<std::vector<std::uint32_t>> families = indexFamilies(conn, reach.relations);
  if (!families) return fail(families.error());
  const bool initdbsAlone = calls.otherCasts.empty() &&
                            std::ranges::none_of(*families, isStoreObject) &&
                            std::ranges::none_of(reach.operators, isStoreObject) &&
                            std::ranges::none_of(reach.supportFunctions, isStoreObject) &&
                            std::ranges::none_of(types, isStoreObject);
  if (initdbsAlone) {
    const std::array<std::string, 3> values = {textArrayLiteral(reach.operators),
                                               textArrayLiteral(types), boundary};
    Result<bool> maybe = asked(conn, kMaybeReachesStoreCode, values, "maybe");
    if (!maybe || !*maybe) return maybe;
  }
  std::vector<std::uint32_t> supportFunctions;
  std::ranges::copy_if(reach.supportFunctions, std::back_inserter(supportFunctions), isStoreObject);
  std::vector<std::string> values = {textArrayLiteral(reach.madeTypes),
                                     textArrayLiteral(reach.readTypes),
                                     textArrayLiteral(reach.operators),
                                     textArrayLiteral(supportFunctions), boundary,
                                     textArrayLiteral(*families)};
  const bool casts = !calls.otherCasts.empty();
  if (casts) values.push_back(textArrayLiteral(calls.otherCasts));
  return asked(conn, storeCodeQuestion(calls.json, casts), values, "reaches");
}

}  // namespace scanlume::managercore

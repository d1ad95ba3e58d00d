#include "cmd/manager-core/relay/relay_sql_store_code.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "internal/pgwire/pgwire.h"

namespace scanlume::managercore {
namespace {

// Pseudo-types whose values show their real types in the tree, or are never a statement's
// output: any other (anyarray, anyelement and their kin) hides the type whose output and
// comparisons run.
constexpr std::string_view kShownPseudoTypes =
    "('pg_catalog.record'::pg_catalog.regtype, 'pg_catalog.unknown'::pg_catalog.regtype,"
    " 'pg_catalog.void'::pg_catalog.regtype, 'pg_catalog.internal'::pg_catalog.regtype,"
    " 'pg_catalog.cstring'::pg_catalog.regtype)";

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

// $1 the types of the values the statement makes, $2 of those it reads, $3 whether it calls a
// JSON function, $4 its operators, $5 the functions the server calls for it on its own behalf
// that are not initdb's, $6 the functions of its casts that are not initdb's, $7 the first id
// of an object that is not initdb's. Types are followed into their columns, elements and base
// types. "members" are the objects of installed extensions.
const std::string kReachesStoreCode = std::string(R"(
WITH RECURSIVE types(o, made) AS (
  SELECT m.o, m.made FROM (
    SELECT pg_catalog.unnest($1::pg_catalog.oid[]) AS o, true AS made
    UNION ALL SELECT pg_catalog.unnest($2::pg_catalog.oid[]), false) m
  UNION
  SELECT part.o, s.made FROM types s
  JOIN pg_catalog.pg_type t ON t.oid = s.o
  CROSS JOIN LATERAL (
    SELECT a.atttypid FROM pg_catalog.pg_attribute a
    WHERE t.typtype = 'c' AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
    UNION ALL SELECT t.typelem WHERE t.typcategory = 'A' AND t.typelem <> 0
    UNION ALL SELECT t.typbasetype WHERE t.typtype = 'd') part(o)
),
members(cls, o, e) AS MATERIALIZED (
  SELECT d.classid, d.objid, d.refobjid FROM pg_catalog.pg_depend d
  WHERE d.refclassid = 'pg_catalog.pg_extension'::pg_catalog.regclass AND d.deptype = 'e'),
operators(o) AS (SELECT pg_catalog.unnest($4::pg_catalog.oid[])),
-- The families by which the server compares, sorts and hashes: those that hold an operator the
-- statement uses (its index scans, merge joins and hashes), and the default btree and hash
-- classes of its types (PostgreSQL's comparisons of arrays and rows, GREATEST and LEAST).
families(f) AS (
  SELECT a.amopfamily FROM pg_catalog.pg_amop a WHERE a.amopopr IN (SELECT o FROM operators)
  UNION
  SELECT c.opcfamily FROM types s JOIN pg_catalog.pg_opclass c ON c.opcintype = s.o
  JOIN pg_catalog.pg_am m ON m.oid = c.opcmethod
  WHERE c.opcdefault AND m.amname IN ('btree', 'hash')),
functions(f) AS (
  SELECT pg_catalog.unnest($5::pg_catalog.oid[])
  UNION SELECT x.f FROM operators u JOIN pg_catalog.pg_operator r ON r.oid = u.o
    CROSS JOIN LATERAL (VALUES (r.oprcode::pg_catalog.oid), (r.oprrest), (r.oprjoin)) x(f)
    WHERE x.f >= $7::pg_catalog.oid
  UNION SELECT p.amproc FROM families y CROSS JOIN LATERAL (
    SELECT p.amproc FROM pg_catalog.pg_amproc p
    WHERE p.amprocfamily = y.f AND p.amproc >= $7::pg_catalog.oid) p
  UNION SELECT r.oprcode FROM families y CROSS JOIN LATERAL (
    SELECT r.oprcode FROM pg_catalog.pg_amop a JOIN pg_catalog.pg_operator r ON r.oid = a.amopopr
    WHERE a.amopfamily = y.f AND r.oprcode >= $7::pg_catalog.oid) r)
SELECT
  -- An operator of the store's, or of an extension on none of that extension's types.
  EXISTS (SELECT FROM operators u WHERE u.o >= $7::pg_catalog.oid AND NOT EXISTS (
    SELECT FROM pg_catalog.pg_operator r
    JOIN members mo ON mo.cls = 'pg_catalog.pg_operator'::pg_catalog.regclass AND mo.o = r.oid
    JOIN members mt ON mt.cls = 'pg_catalog.pg_type'::pg_catalog.regclass AND mt.e = mo.e
      AND mt.o IN (r.oprleft, r.oprright)
    WHERE r.oid = u.o))
  -- A function of the store's, or of an extension that serves none of its types, families or
  -- operators.
  OR EXISTS (SELECT FROM functions x WHERE x.f >= $7::pg_catalog.oid AND NOT EXISTS (
    SELECT FROM members mf WHERE mf.cls = 'pg_catalog.pg_proc'::pg_catalog.regclass
    AND mf.o = x.f
    AND (EXISTS (SELECT FROM pg_catalog.pg_type t
           JOIN members mt ON mt.cls = 'pg_catalog.pg_type'::pg_catalog.regclass AND mt.o = t.oid
             AND mt.e = mf.e
           WHERE x.f IN (t.typinput, t.typoutput, t.typreceive, t.typsend, t.typmodin,
                         t.typmodout, t.typanalyze, t.typsubscript))
      OR EXISTS (SELECT FROM pg_catalog.pg_amproc p
           JOIN members my ON my.cls = 'pg_catalog.pg_opfamily'::pg_catalog.regclass
             AND my.o = p.amprocfamily AND my.e = mf.e
           WHERE p.amproc = x.f)
      OR EXISTS (SELECT FROM pg_catalog.pg_operator r
           JOIN members mo ON mo.cls = 'pg_catalog.pg_operator'::pg_catalog.regclass
             AND mo.o = r.oid AND mo.e = mf.e
           JOIN members mt ON mt.cls = 'pg_catalog.pg_type'::pg_catalog.regclass AND mt.e = mf.e
             AND mt.o IN (r.oprleft, r.oprright)
           WHERE x.f IN (r.oprcode, r.oprrest, r.oprjoin)))))
  -- A cast of the store's, or one of an extension that is not implicit or not on its types.
  OR EXISTS (SELECT FROM pg_catalog.unnest($6::pg_catalog.oid[]) c(f) WHERE NOT EXISTS (
    SELECT FROM pg_catalog.pg_cast k
    JOIN members mk ON mk.cls = 'pg_catalog.pg_cast'::pg_catalog.regclass AND mk.o = k.oid
    JOIN members mf ON mf.cls = 'pg_catalog.pg_proc'::pg_catalog.regclass AND mf.o = k.castfunc
      AND mf.e = mk.e
    JOIN members mt ON mt.cls = 'pg_catalog.pg_type'::pg_catalog.regclass AND mt.e = mk.e
      AND mt.o IN (k.castsource, k.casttarget)
    WHERE k.castfunc = c.f AND k.castcontext = 'i'))
  OR EXISTS (SELECT FROM types s LEFT JOIN pg_catalog.pg_type t ON t.oid = s.o
    WHERE (t.typtype = 'p' AND t.oid NOT IN )") +
                                      std::string(kShownPseudoTypes) + R"()
    OR (s.o >= $7::pg_catalog.oid AND (t.oid IS NULL
      -- A type of the store's other than a row, an enum, an array or a domain, unless an
      -- extension's whose own functions read and write it.
      OR NOT (t.typtype IN ('c', 'e', 'd') OR (t.typcategory = 'A' AND t.typelem <> 0)
        OR EXISTS (SELECT FROM members mt
          WHERE mt.cls = 'pg_catalog.pg_type'::pg_catalog.regclass AND mt.o = s.o
          AND NOT EXISTS (SELECT FROM (VALUES (t.typinput::pg_catalog.oid), (t.typoutput),
              (t.typreceive), (t.typsend), (t.typmodin), (t.typmodout), (t.typanalyze),
              (t.typsubscript)) io(f)
            WHERE io.f >= $7::pg_catalog.oid AND NOT EXISTS (SELECT FROM members mf
              WHERE mf.cls = 'pg_catalog.pg_proc'::pg_catalog.regclass AND mf.o = io.f
              AND mf.e = mt.e))))
      -- A cast to JSON, which the JSON functions call as they run, that is not its
      -- extension's own.
      OR ($3::pg_catalog.bool AND EXISTS (SELECT FROM pg_catalog.pg_cast k
        WHERE k.castsource = s.o AND k.castmethod = 'f'
        AND k.casttarget IN ('pg_catalog.json'::pg_catalog.regtype,
                             'pg_catalog.jsonb'::pg_catalog.regtype)
        AND NOT EXISTS (SELECT FROM members mk
          JOIN members mf ON mf.cls = 'pg_catalog.pg_proc'::pg_catalog.regclass
            AND mf.o = k.castfunc AND mf.e = mk.e
          JOIN members mt ON mt.cls = 'pg_catalog.pg_type'::pg_catalog.regclass AND mt.o = s.o
            AND mt.e = mk.e
          WHERE mk.cls = 'pg_catalog.pg_cast'::pg_catalog.regclass AND mk.o = k.oid)))
      -- A domain whose checks would run on a value made of it.
      OR (s.made AND t.typtype = 'd'
        AND EXISTS (SELECT FROM pg_catalog.pg_constraint d WHERE d.contypid = s.o)))))
  AS reaches)";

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

}  // namespace

Result<bool> reachesStoreCode(pgwire::Conn& conn, const ServerTreeReach& reach,
                              const BuiltinCallsVerdict& calls) {
  std::vector<std::uint32_t> types = reach.madeTypes;
  types.insert(types.end(), reach.readTypes.begin(), reach.readTypes.end());
  const std::string boundary = std::to_string(kFirstStoreObjectId);
  const bool initdbsAlone = calls.otherCasts.empty() &&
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
  const std::array<std::string, 7> values = {textArrayLiteral(reach.madeTypes),
                                             textArrayLiteral(reach.readTypes),
                                             calls.json ? "t" : "f",
                                             textArrayLiteral(reach.operators),
                                             textArrayLiteral(supportFunctions),
                                             textArrayLiteral(calls.otherCasts),
                                             boundary};
  return asked(conn, kReachesStoreCode, values, "reaches");
}

}  // namespace scanlume::managercore

// The constrained triangulation against CGAL's Constrained_Delaunay_triangulation_2 with exact
// predicates. CGAL is given the same points, the same three super vertices (so that its convex
// hull is our super triangle) and the same segments; in general position the constrained
// Delaunay triangulation is unique, so its faces must be exactly our list and our super
// triangles together, and its faces without a super vertex exactly our list.

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/synthetic.h"
#include "tin/constrained.h"
#include "tin/constrained_checks.h"
#include "tin/triangulation.h"

namespace morvex {
namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_2<int32_t, K>;
using Fb = CGAL::Constrained_triangulation_face_base_2<K>;
using Tds = CGAL::Triangulation_data_structure_2<Vb, Fb>;
// Segments through vertices and overlapping ones are split, as ours; crossings are refused.
using Cdt = CGAL::Constrained_Delaunay_triangulation_2<
    K, Tds, CGAL::No_constraint_intersection_requiring_constructions_tag>;

// CGAL's faces over the store's entries 1..Size() (points and super vertices).
std::vector<Triangle> CgalFaces(const PointStore& points,
                                const std::vector<ConstraintSegment>& segments) {
    Cdt cdt;
    std::vector<Cdt::Vertex_handle> handle(static_cast<size_t>(points.Size()) + 1);
    std::map<std::pair<double, double>, int32_t> first_at;
    for (int32_t i = 1; i <= points.Size(); ++i) {
        // A point on an earlier point is that point's vertex, which keeps its number.
        const auto [it, first] = first_at.emplace(std::pair{points[i].X, points[i].Y}, i);
        if (!first) {
            handle[i] = handle[it->second];
            continue;
        }
        handle[i] = cdt.insert(K::Point_2(points[i].X, points[i].Y));
        handle[i]->info() = i;
    }
    for (const ConstraintSegment& s : segments) {
        if (handle[s.A] != handle[s.B]) cdt.insert_constraint(handle[s.A], handle[s.B]);
    }
    std::vector<Triangle> faces;
    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
        faces.push_back(Triangle{f->vertex(0)->info(), f->vertex(1)->info(), f->vertex(2)->info()});
    }
    return faces;
}

bool Crosses(const PointStore& p, const ConstraintSegment& s, const ConstraintSegment& t) {
    const PredicateMode exact{.check_faults = false, .filter = false};
    const auto o = [&](int32_t a, int32_t b, int32_t c) {
        return Orient2D(p[a], p[b], p[c], exact);
    };
    return o(s.A, s.B, t.A) * o(s.A, s.B, t.B) < 0 && o(t.A, t.B, s.A) * o(t.A, t.B, s.B) < 0;
}

// Strings of short segments between near points, plus some long single segments, none crossing
// another in its inside (through points and overlapping are allowed: both split them).
std::vector<ConstraintSegment> RandomSegments(const PointStore& points, int strings,
                                              uint64_t seed) {
    std::mt19937_64 rng(seed);
    const int32_t n = points.PointCount();
    std::uniform_int_distribution<int32_t> pick(1, n);
    std::vector<ConstraintSegment> kept;
    const auto try_add = [&](ConstraintSegment s) {
        for (const ConstraintSegment& t : kept) {
            if (Crosses(points, s, t)) return false;
        }
        kept.push_back(s);
        return true;
    };
    for (int string = 1; string <= strings; ++string) {
        int32_t at = pick(rng);
        const int length = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < length; ++k) {
            // The nearest of a few random points, with a long segment now and then.
            int32_t best = 0;
            double best_d = 0;
            const int tries = rng() % 8 == 0 ? 1 : 40;
            for (int j = 0; j < tries; ++j) {
                const int32_t c = pick(rng);
                const double d = std::hypot(points[c].X - points[at].X, points[c].Y - points[at].Y);
                if (c != at && (best == 0 || d < best_d)) {
                    best = c;
                    best_d = d;
                }
            }
            if (best == 0 || !try_add(ConstraintSegment{at, best, string})) break;
            at = best;
        }
    }
    return kept;
}

struct Site {
    const char* name;
    std::vector<PointXYZ> points;
    int strings;
};

TEST(InsertConstraintsAgainstCgal, SameTrianglesInGeneralPosition) {
    const std::vector<Site> sites = {
        {"random, 300 points in 10 m", testing::UniformPoints(300, 3, 0.0, 0.0, 10.0, 10.0), 40},
        {"random, 2000 points at survey offsets", testing::UniformPoints(2000, 5), 150},
        {"a surveyor's walk, 1500 points",
         testing::WalkingPoints(1500, 8, 512000.0, 4123000.0, 200.0), 120},
        {"random, thin strip", testing::UniformPoints(800, 9, 512000.0, 4123000.0, 400.0, 3.0), 60},
    };
    for (const Site& site : sites) {
        for (const uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(site.name) + ", seed " + std::to_string(seed));
            PointStore store;
            testing::FillStore(store, site.points);
            TinState tin;
            Triangulate(store, tin);
            const std::vector<ConstraintSegment> segments =
                RandomSegments(store, site.strings, seed);
            ConstraintReport report;
            InsertConstraints(store, tin, segments, &report);
            ASSERT_EQ(testing::ConstrainedFault(store, tin, segments, report), "");
            EXPECT_TRUE(report.crossings.empty());
            EXPECT_GT(report.removed_triangles, 0);
            const std::vector<Triangle> cgal = testing::Canonical(CgalFaces(store, segments));
            EXPECT_EQ(testing::Canonical(testing::WholeNetwork(tin)), cgal);
            std::vector<Triangle> cgal_listed;
            for (const Triangle& t : cgal) {
                if (std::max({t.P1, t.P2, t.P3}) < tin.SuperV1) cgal_listed.push_back(t);
            }
            EXPECT_EQ(testing::Canonical(tin.Triangles), cgal_listed);
        }
    }
}

}  // namespace
}  // namespace morvex

# Peer libraries that benchmarks compare against. CGAL (header-only, with GMP and MPFR) serves
# only bench_triangulate; without it that benchmark measures Morvex alone.
find_package(CGAL QUIET)
if(CGAL_FOUND AND TARGET bench_triangulate)
  target_link_libraries(bench_triangulate PRIVATE CGAL::CGAL)
  target_compile_definitions(bench_triangulate PRIVATE MORVEX_HAVE_CGAL=1)
endif()

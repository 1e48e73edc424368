# Peer libraries that benchmarks compare against. CGAL (header-only, with GMP and MPFR) serves
# bench_triangulate and bench_constrained; without it they measure Morvex alone.
find_package(CGAL QUIET)
foreach(target bench_triangulate bench_constrained)
  if(CGAL_FOUND AND TARGET ${target})
    target_link_libraries(${target} PRIVATE CGAL::CGAL)
    target_compile_definitions(${target} PRIVATE MORVEX_HAVE_CGAL=1)
  endif()
endforeach()

// Compiled into every target that must stay free of Qt Widgets: linking
// Widgets, even through another library, defines QT_WIDGETS_LIB here.
#ifdef QT_WIDGETS_LIB
#error "This target must not link Qt Widgets: link kestrion_base, not kestrion_gui"
#endif

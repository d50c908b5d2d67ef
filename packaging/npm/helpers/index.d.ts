/** Absolute path of quorvix-capture in this package. */
export declare const capture: string;
/** Absolute path of quorvix-shortcuts in this package. */
export declare const shortcuts: string;
